#!/usr/bin/python3
"""The launcher in its real window, under Xvfb, against nginx on loopback.

Publishes a small test build (plain files and one ZIP package), serves it with nginx at
a limited rate, builds the launcher with its manifest URL pointing there (a dedicated
CMake build: the URL is a build-time value), starts it on a temporary install folder,
and presses Check, Patch, Pause, Resume and Repair with real pointer clicks at the
buttons' places (found through the accessibility tree). What each step must show:
  Check   the log lists the updates
  Pause   a partial file in the staging folder, and the Resume button shown
  Resume  every file installed and verified, resumed with a range request
  Repair  a damaged file (same size) restored
  Close   during a patch: the patch pauses first (its partial file kept, the install
          folder's lock released), then the program ends with status 0
and what a player must not meet: a second launcher only brings the first to the front and
exits; a right click opens no menu and Ctrl+Shift+I no inspector; Escape closes nothing; the
reload and history keys during a patch leave the page as it is, with Pause at hand. --help
and --version answer without a display; launcher.log holds every line of the window's log.
Then the window on other screens: at scale factor 2 it fits the 1600x1000 screen (its page
zoomed out below 960x600) and its Close button works; on a 1280x800 screen it shrinks to
the screen's height with every button on it.
Screenshots of every step are kept in WORK/screenshots.

With --wayland the same launcher runs under a headless weston instead: the page draws,
Check lists the updates, the window buttons (Minimize, Close) work, and a patch that ends
while the window is minimised is told by a desktop notification (to a stand-in for the
desktop's notification service, notification_server.py).

usage: gui_test.py --source SRC --work DIR [--cxx g++ --cc gcc] [--wayland]
Exit 77 (skipped) when Xvfb, xdotool, nginx, the accessibility bus or PyGObject is missing,
or when no X server can start on the machine; with --wayland, when weston is missing or
cannot start here (its output is printed).
"""
import fcntl
import pathlib
import argparse
import hashlib
import io
import json
import os
import random
import select
import shutil
import signal
import subprocess
import sys
import time
import warnings
import zipfile

warnings.filterwarnings("ignore", category=DeprecationWarning)

SKIP = 77
STEP_DEADLINE = 90.0  # seconds for any one awaited condition
SETTLE = 3.0          # seconds given to a window that must NOT appear, before looking
RATE = "256k"         # nginx limit_rate per connection: the big file takes about 25 s
BIG_SIZE = 6 * 1024 * 1024


class TestFailure(Exception):
    pass


def log(message):
    print(f"[gui] {message}", flush=True)


def skip(message):
    print(f"SKIP: {message}", flush=True)
    sys.exit(SKIP)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def file_sha256(path):
    with open(path, "rb") as handle:
        return sha256(handle.read())


# --- the published test build -------------------------------------------------------

def make_build(root):
    """Writes the files of the test build under root/files and returns the manifest
    entries with what each must look like once installed."""
    rng = random.Random(20261216)
    files = root / "files"
    plain = {
        # Runs a few seconds, so that the window can show it running.
        "Ostravel.x86_64": b"#!/bin/sh\necho Ostravel test build\nsleep 4\n",
        "data/world.pak": bytes(rng.getrandbits(8) for _ in range(BIG_SIZE)),
        "data/readme.txt": b"Ostravel test build 0.9.1\n" * 40,
        "patches/patch_001.pck": b"PCK" + bytes(rng.getrandbits(8) for _ in range(4096)),
    }
    package_members = {
        "tracks/intro.ogg": bytes(rng.getrandbits(8) for _ in range(64 * 1024)),
        "tracks/credits.ogg": b"credits" * 1000,
    }
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in package_members.items():
            archive.writestr(name, data)
    package = buffer.getvalue()

    entries = []
    for path, data in plain.items():
        target = files / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
        entry = {"path": path, "size": len(data), "sha256": sha256(data)}
        if path == "data/world.pak":
            entry["display_name"] = "World Data"
        if path == "Ostravel.x86_64":
            entry["executable"] = True
        entries.append(entry)
    (files / "packages").mkdir(parents=True, exist_ok=True)
    (files / "packages/music.zip").write_bytes(package)
    entries.append({
        "type": "zip_extract", "path": "packages/music.zip", "size": len(package),
        "sha256": sha256(package), "extract_to": "music",
        "install_marker": "music/.installed", "display_name": "Music Pack",
        "contained_files": len(package_members),
    })
    expected = {path: sha256(data) for path, data in plain.items()}
    expected["packages/music.zip"] = sha256(package)
    for name, data in package_members.items():
        expected["music/" + name] = sha256(data)
    return entries, expected, sha256(package)


def write_manifest(root, entries, port):
    manifest = {
        "manifest_version": 1, "game": "Ostravel", "channel": "gui-test", "version": "0.9.1",
        "generated_at_utc": "2026-12-16T00:00:00Z",
        "base_url": f"http://127.0.0.1:{port}/files/",
        "file_count": len(entries), "total_size": sum(e["size"] for e in entries),
        "files": entries,
    }
    (root / "manifest.json").write_text(json.dumps(manifest, indent=2))


# --- processes ----------------------------------------------------------------------

class Processes:
    def __init__(self):
        self.children = []

    def start(self, args, **kwargs):
        process = subprocess.Popen(args, start_new_session=True, **kwargs)
        self.children.append(process)
        return process

    def stop_all(self):
        for process in reversed(self.children):
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for process in reversed(self.children):
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()


def wait_for(what, condition, describe=lambda: "", deadline=STEP_DEADLINE, interval=0.2):
    end = time.monotonic() + deadline
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise TestFailure(f"timed out after {deadline:.0f}s waiting for {what}. {describe()}")
        time.sleep(interval)


# --- the window, through the accessibility tree ---------------------------------------

class Window:
    shot_index = 0  # numbers the screenshots of every window of the run in order

    def __init__(self, atspi, shots, display, process, take_screenshot=None):
        self.atspi = atspi
        self.shots = shots
        self.display = display
        self.process = process
        self.take_screenshot = take_screenshot or self._x_screenshot

    def _app(self):
        desktop = self.atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None and "ostravel" in (app.get_name() or "").lower():
                return app
        return None

    def _walk(self, node, visit):
        try:
            visit(node)
            for i in range(node.get_child_count()):
                child = node.get_child_at_index(i)
                if child is not None:
                    self._walk(child, visit)
        except Exception:  # nodes vanish while the page changes
            pass

    def buttons(self):
        found = {}
        app = self._app()
        if app is None:
            return found

        def visit(node):
            if node.get_role_name() in ("push button", "button"):
                states = node.get_state_set()
                found[node.get_name()] = {
                    "node": node,
                    "enabled": states.contains(self.atspi.StateType.ENABLED),
                    "showing": states.contains(self.atspi.StateType.SHOWING),
                }
        self._walk(app, visit)
        return found

    def texts(self):
        out = []
        app = self._app()
        if app is None:
            return out

        def visit(node):
            text = node.get_text_iface() if hasattr(node, "get_text_iface") else None
            if text is not None:
                value = self.atspi.Text.get_text(text, 0, -1)
                if value:
                    out.append(value)
        self._walk(app, visit)
        return out

    def log_text(self):
        logs = [t for t in self.texts() if "] Install folder:" in t]
        return max(logs, key=len) if logs else ""

    def describe(self):
        lines = self.log_text().strip().splitlines()[-8:]
        return "Last log lines of the window:\n    " + "\n    ".join(lines)

    def button(self, name, enabled=True):
        def ready():
            entry = self.buttons().get(name)
            if entry and entry["showing"] and (entry["enabled"] or not enabled):
                return entry
            return None
        return wait_for(f"the {name} button to be shown{' and enabled' if enabled else ''}",
                        ready, self.describe)

    def click(self, name):
        entry = self.button(name)
        extents = entry["node"].get_extents(self.atspi.CoordType.SCREEN)
        x = extents.x + extents.width // 2
        y = extents.y + extents.height // 2
        log(f"click {name} at {x},{y}")
        subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"],
                       check=True, env=dict(os.environ, DISPLAY=self.display))

    def press(self, name):
        """Presses a button through the accessibility tree: no pointer, any display."""
        entry = self.button(name)
        log(f"press {name}")
        self.atspi.Action.do_action(entry["node"].get_action_iface(), 0)

    def log_lines(self):
        """The window's log lines without their "[time] " prefixes."""
        return [line.split("] ", 1)[1] for line in self.log_text().splitlines() if "] " in line]

    def wait_log(self, text, count=1):
        def shown():
            code = self.process.poll()
            if code is not None:
                raise TestFailure(f"the launcher ended with status {code} while the test "
                                  f"waited for log line '{text}'")
            return self.log_text().count(text) >= count
        wait_for(f"log line '{text}'" + (f" x{count}" if count > 1 else ""), shown,
                 self.describe)

    def screenshot(self, step):
        Window.shot_index += 1
        path = self.shots / f"{Window.shot_index:02d}-{step}.png"
        self.take_screenshot(path)
        log(f"screenshot {path}")
        return path

    def _x_screenshot(self, path):
        subprocess.run(["import", "-display", self.display, "-window", "root", str(path)],
                       check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# --- the test -------------------------------------------------------------------------

def check_prerequisites():
    for tool in ("Xvfb", "xdotool", "import", "dbus-run-session", "cmake"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed")
    if shutil.which("nginx") is None and not os.path.exists("/usr/sbin/nginx"):
        skip("nginx is not installed")
    if not os.path.exists("/usr/libexec/at-spi-bus-launcher"):
        skip("the accessibility bus (at-spi2-core) is not installed")
    try:
        import gi  # noqa: F401
        gi.require_version("Atspi", "2.0")
    except (ImportError, ValueError):
        skip("PyGObject with the Atspi typelib (python3-gi, gir1.2-atspi-2.0) is not installed")


def start_display(processes, work, size="1600x1000"):
    """Starts Xvfb and returns its display name once an X client has talked to it. Skips
    the test when no X server can run here (its output is printed).

    The first try lets Xvfb pick a free display and report it through a pipe; the second
    names a display itself and waits until a client gets through."""
    problems = []
    for attempt in (1, 2):
        output = work / f"xvfb-{size}.log"
        command = ["Xvfb", "-screen", "0", f"{size}x24", "-nolisten", "tcp", "-ac"]
        if attempt == 1:
            read_fd, write_fd = os.pipe()
            server = processes.start(command + ["-displayfd", str(write_fd)],
                                     pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
                                     stderr=open(output, "w"))
            os.close(write_fd)
            number = read_display_number(read_fd)
        else:
            number = next(str(n) for n in range(90, 200)
                          if not os.path.exists(f"/tmp/.X{n}-lock"))
            server = processes.start(command + [":" + number], stdout=subprocess.DEVNULL,
                                     stderr=open(output, "w"))
        display = ":" + number if number.isdigit() else None
        probe = None
        end = time.monotonic() + STEP_DEADLINE
        while display is not None and time.monotonic() < end:
            probe = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True,
                                   text=True, env=dict(os.environ, DISPLAY=display))
            if probe.returncode == 0:
                log(f"Xvfb is ready on {display}")
                return display
            if attempt == 1 or server.poll() is not None:
                break
            time.sleep(0.2)
        if probe is not None:
            problems.append(f"attempt {attempt}: xdotool cannot use {display}: "
                            + "; ".join(probe.stderr.strip().splitlines()))
        if server.poll() is not None or display is None:
            try:
                state = f"exited with status {server.wait(timeout=5)}"
            except subprocess.TimeoutExpired:
                state = "is still running"
            problems.append(f"attempt {attempt}: Xvfb {state}")
        problems.append("Xvfb's output:\n        " + "\n        ".join(
            output.read_text(errors="replace").strip().splitlines()))
        if server.poll() is None:
            os.killpg(server.pid, signal.SIGTERM)
            server.wait()
    skip("no X server could be started here:\n    " + "\n    ".join(problems))


def read_display_number(read_fd):
    """What Xvfb -displayfd writes once it accepts clients ("" if it exits first)."""
    number = b""
    end = time.monotonic() + STEP_DEADLINE
    while not number.endswith(b"\n") and time.monotonic() < end:
        if not select.select([read_fd], [], [], 1.0)[0]:
            continue
        chunk = os.read(read_fd, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_fd)
    return number.decode(errors="replace").strip()


def build_launcher(args, work, url):
    # Kept beside the work folder, so that a later run only recompiles what the new
    # URL changes.
    # One build for the X11 and the Wayland runs (CTest runs them one after the other).
    build = work.parent / "gui-launcher-build"
    configure = ["cmake", "-S", str(args.source), "-B", str(build), "-G", "Ninja",
                 # No optimisation: this build exists only for the test, and compiles faster.
                 "-DCMAKE_BUILD_TYPE=", f"-DOSTRAVEL_LINUX_MANIFEST_URL={url}",
                 "-DOSTRAVEL_BUILD_TESTS=OFF", "-DOSTRAVEL_BUILD_BENCH=OFF",
                 "-DOSTRAVEL_BUILD_FUZZ=OFF", f"-DCMAKE_CXX_COMPILER={args.cxx}",
                 f"-DCMAKE_C_COMPILER={args.cc}"]
    log(f"building the launcher for {url} in {build}")
    with open(work / "launcher-build.log", "w") as out:
        for command in (configure, ["cmake", "--build", str(build), "--target",
                                    "ostravel-launcher", "-j", "2"]):
            if subprocess.run(command, stdout=out, stderr=subprocess.STDOUT).returncode != 0:
                raise TestFailure(f"building the launcher failed; see {work / 'launcher-build.log'}")
    return build / "launcher/host/ostravel-launcher"


def run(args):
    work = args.work
    if work.exists():
        shutil.rmtree(work)
    shots = work / "screenshots"
    shots.mkdir(parents=True)
    publish = work / "published"
    install = work / "install"
    install.mkdir()
    nginx_state = work / "nginx"
    processes = Processes()
    nginx_serve = args.source / "tools/testing/nginx-serve"
    try:
        entries, expected, package_digest = make_build(publish)
        write_manifest(publish, entries, 0)  # rewritten below once the port is known
        started = subprocess.run([str(nginx_serve), "start", str(publish), str(nginx_state), RATE],
                                 capture_output=True, text=True)
        if started.returncode != 0:
            raise TestFailure(f"nginx did not start: {started.stderr.strip()}")
        port = int(started.stdout.strip())
        write_manifest(publish, entries, port)
        url = f"http://127.0.0.1:{port}/manifest.json"
        if args.wayland:
            return run_wayland(args, work, shots, install, url, processes, expected,
                               package_digest)
        display = start_display(processes, work)
        os.environ["DISPLAY"] = display
        launcher = build_launcher(args, work, url)
        check_answers_without_window(launcher, work)

        processes.start(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                        stdout=subprocess.DEVNULL, stderr=open(work / "atspi.log", "w"))

        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi

        notifications = start_notification_server(processes, work)
        opened_folders = work / "opened-folders.txt"
        env = dict(os.environ, OSTRAVEL_LAUNCHER_BASE_DIR=str(install), GDK_BACKEND="x11",
                   GNOTIFICATION_BACKEND="freedesktop", XDG_STATE_HOME=str(work / "state"),
                   **folder_handler(work, opened_folders),
                   WEBKIT_DISABLE_COMPOSITING_MODE="1")  # Xvfb has no GPU
        env.pop("WAYLAND_DISPLAY", None)
        launcher_log = open(work / "launcher.log", "w")
        app = processes.start([str(launcher)], env=env, stdout=launcher_log,
                              stderr=subprocess.STDOUT)
        window = Window(Atspi, shots, display, app)

        # Start-up: the page asked for its state and shows the install folder.
        window.wait_log(f"Install folder: {install}")
        window.wait_log(f"Manifest: {url}")
        window.button("Check")
        x, y, size = window_geometry()
        if size != "1240x820":
            raise TestFailure(f"the window is {size}, not 1240x820")
        if (x, y) != ((1600 - 1240) // 2, (1000 - 820) // 2):
            raise TestFailure(f"the window is at {x},{y}, not centred on the 1600x1000 screen")
        window.screenshot("started")

        # One launcher at a time: a second start hands over to the first and exits.
        second = processes.start([str(launcher)], env=env, stdout=launcher_log,
                                 stderr=subprocess.STDOUT)
        expect_clean_exit(second, "a second launcher, started while the first runs,")
        if app.poll() is not None:
            raise TestFailure(f"the first launcher ended (status {app.poll()}) when a second "
                              "was started")
        if len(visible_windows("^Ostravel Launcher$")) != 1:
            raise TestFailure("a second launcher window appeared: "
                              f"{visible_windows('^Ostravel Launcher$')}")
        log("a second launcher exited; the first runs on with its one window")

        # No browser leftovers: a right click on the status card opens no menu, and
        # Ctrl+Shift+I no inspector (each would map a new window).
        shown = visible_windows()
        subprocess.run(["xdotool", "mousemove", "--sync", str(x + 1000), str(y + 160),
                        "click", "3"], check=True)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+shift+i"], check=True)
        time.sleep(SETTLE)
        if visible_windows() != shown:
            window.screenshot("browser-leftover")
            raise TestFailure("a right click or Ctrl+Shift+I opened a window: "
                              f"{visible_windows()} instead of {shown}")
        # Escape closes nothing: neither the window nor the page.
        subprocess.run(["xdotool", "key", "Escape"], check=True)
        subprocess.run(["xdotool", "key", "Escape"], check=True)
        time.sleep(SETTLE)
        if app.poll() is not None or not visible_windows("^Ostravel Launcher$"):
            raise TestFailure("Escape closed the launcher's window")

        # Dragging the title bar's empty middle moves the window with the pointer.
        subprocess.run(["xdotool", "mousemove", "--sync", str(x + 620), str(y + 18),
                        "mousedown", "1"], check=True)

        def moved():
            subprocess.run(["xdotool", "mousemove_relative", "--sync", "2", "1"], check=True)
            return window_geometry()[:2] != (x, y)
        try:
            wait_for("the window to follow a drag of its title bar", moved, window.describe,
                     interval=0.05)
        finally:
            subprocess.run(["xdotool", "mouseup", "1"], check=True)
        log(f"dragged the window from {x},{y} to {window_geometry()[:2]}")
        window.screenshot("dragged")

        # Open Folder goes to the desktop's application for folders (GIO hands a local
        # folder's URI over as its path).
        window.click("Open Folder")
        wait_for("the folder handler to be asked for the install folder",
                 lambda: opened_folders.exists() and opened_folders.read_text().strip() in
                 (str(install), install.as_uri()), window.describe)
        log(f"Open Folder opened {opened_folders.read_text().strip()}")

        window.click("Check")
        window.wait_log("Check complete: 5 update(s)")
        window.wait_log("  update: data/world.pak (")
        window.screenshot("checked")

        staging = install / ".ostravel_downloads"

        def partial_files():
            if not staging.exists():
                return []
            return [p for p in staging.rglob("*") if p.is_file() and 0 < p.stat().st_size]

        window.click("Patch")
        wait_for("a partial download in .ostravel_downloads",
                 lambda: [p for p in partial_files() if p.stat().st_size < BIG_SIZE],
                 window.describe)
        window.screenshot("patching")
        # The browser's reload and history keys change nothing: the page keeps its log and
        # its Busy state, with Pause enabled.
        for key in ("F5", "ctrl+r", "ctrl+shift+r", "alt+Left", "alt+Right"):
            subprocess.run(["xdotool", "key", "--clearmodifiers", key], check=True)
        time.sleep(SETTLE)
        window.wait_log("Starting patch...")
        window.button("Pause")
        window.click("Pause")
        window.wait_log("Patch paused. Click Resume to continue")
        window.button("Resume")
        partial = partial_files()
        if not partial:
            raise TestFailure("after Pause the staging folder holds no partial download")
        sizes = {str(p.relative_to(install)): p.stat().st_size for p in partial}
        log(f"staged after pause: {sizes}")
        if not any(size < BIG_SIZE for size in sizes.values()):
            raise TestFailure(f"after Pause no staged file is partial: {sizes}")
        if (install / "data/world.pak").exists():
            raise TestFailure("the big file was installed although the patch was paused")
        window.screenshot("paused")

        window.click("Resume")
        window.wait_log("Resuming patch...")
        wait_for("Resume to be hidden", lambda: "Resume" not in window.buttons(), window.describe)
        window.wait_log("Patch complete.")
        window.button("Patch")
        window.screenshot("patched")
        if notifications.exists():
            raise TestFailure("a patch that ended in the focused window sent a notification: "
                              f"{notifications.read_text()!r}")

        # Play starts the game once: while it runs, Play shows it running and is disabled;
        # once it has ended, Play is back.
        window.click("Play")
        window.wait_log("Game launched.")
        window.button("Running", enabled=False)
        if window.buttons()["Running"]["enabled"]:
            raise TestFailure("Play stays enabled while the game runs")
        window.button("Play")
        log("Play showed the game running, then was back once it ended")
        verify_install(install, expected, package_digest)
        if staging.exists():
            raise TestFailure("the staging folder is still there after a successful run")
        access = (nginx_state / "access.log").read_text()
        if not any("/files/data/world.pak" in line and '" 206 ' in line
                   for line in access.splitlines()):
            raise TestFailure("the resumed download was not a range request (no 206 in the "
                              "server's access log)")

        # Damage a file without changing its size: only a repair notices.
        readme = install / "data/readme.txt"
        damaged = bytearray(readme.read_bytes())
        damaged[0] ^= 0xFF
        readme.write_bytes(bytes(damaged))
        window.click("Repair")
        window.wait_log("Starting repair...")
        window.wait_log("Patch complete.", count=2)
        window.button("Repair")
        window.screenshot("repaired")
        verify_install(install, expected, package_digest)

        # Closing the window in the middle of a patch pauses the patch first (its partial
        # file kept, the install folder's lock released), then the program ends.
        (install / "data/world.pak").unlink()
        window.click("Patch")
        wait_for("a partial download of the removed file",
                 lambda: [p for p in partial_files() if p.stat().st_size < BIG_SIZE],
                 window.describe)
        window.screenshot("closing-while-patching")
        shown_lines = window.log_lines()
        window.click("Close")
        expect_clean_exit(app, "the launcher, closed during a patch,")
        output = (work / "launcher.log").read_text(errors="replace")
        for sign in ("terminate called", "Segmentation", "Aborted", "CRITICAL"):
            if sign in output:
                raise TestFailure(f"the launcher's output shows '{sign}' after Close")
        if not [p for p in partial_files() if p.stat().st_size < BIG_SIZE]:
            raise TestFailure("closing during a patch left no partial download to resume")
        expect_unlocked(install)
        support = support_log_lines(work / "state/ostravel/launcher.log")
        if not any(line.startswith("Patch paused.") for line in support):
            raise TestFailure("closing during a patch did not pause it (launcher.log has no "
                              "pause line)")
        missing = [line for line in shown_lines if line not in support]
        if missing:
            raise TestFailure(f"launcher.log lacks lines of the window's log: {missing[:5]}")
        for result in ("Patch complete.", "Check complete: 5 update(s)"):
            if not any(line.startswith(result) for line in support):
                raise TestFailure(f"launcher.log lacks the result line '{result}'")
        log("Close paused the patch, kept its partial file and released the install folder")

        check_other_screens(args, work, shots, launcher, env, processes, Atspi)
        print("1 passed, 0 failed")
        return 0
    except TestFailure as failure:
        try:
            window.screenshot("failure")  # noqa: F821 (bound once the window exists)
        except Exception:
            pass
        print(f"FAIL: {failure}", flush=True)
        for name in ("launcher.log", "launcher-scaled.log", "launcher-small.log",
                     "launcher-build.log", "xvfb-1600x1000.log", "xvfb-1280x800.log",
                     "weston.log", "atspi.log"):
            path = work / name
            if path.exists():
                print(f"--- last lines of {path}:")
                print("\n".join(path.read_text(errors="replace").splitlines()[-25:]))
        print(f"screenshots: {shots}")
        print("0 passed, 1 failed")
        return 1
    finally:
        processes.stop_all()
        subprocess.run([str(nginx_serve), "stop", str(nginx_state)], check=False)


def folder_handler(work, record):
    """The environment of a desktop whose application for folders writes the URI it is
    given to `record`."""
    data = work / "xdg-data"
    config = work / "xdg-config"
    (data / "applications").mkdir(parents=True)
    config.mkdir()
    program = work / "open-folder.sh"
    program.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{record}"\n')
    program.chmod(0o755)
    (data / "applications/ostravel-test-folders.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Folders\n"
        f"Exec={program} %u\nMimeType=inode/directory;\n")
    (config / "mimeapps.list").write_text(
        "[Default Applications]\ninode/directory=ostravel-test-folders.desktop\n")
    return {"XDG_DATA_HOME": str(data), "XDG_CONFIG_HOME": str(config)}


def check_answers_without_window(launcher, work):
    """--help and --version print and end, with no display to open a window on."""
    env = {key: value for key, value in os.environ.items()
           if key not in ("DISPLAY", "WAYLAND_DISPLAY")}
    for option, start in (("--help", "Usage: ostravel-launcher"),
                          ("--version", "ostravel-launcher ")):
        answer = subprocess.run([str(launcher), option], env=env, capture_output=True,
                                text=True, timeout=STEP_DEADLINE)
        if answer.returncode != 0 or not answer.stdout.startswith(start):
            raise TestFailure(f"ostravel-launcher {option} answered status {answer.returncode}:"
                              f" {answer.stdout!r} {answer.stderr!r}")
    refused = subprocess.run([str(launcher), "--no-such-option"], env=env, capture_output=True,
                             text=True, timeout=STEP_DEADLINE)
    if refused.returncode != 2 or "--help" not in refused.stderr:
        raise TestFailure(f"an unknown option gave status {refused.returncode}: "
                          f"{refused.stderr!r}")
    log("--help and --version answered without a window")


def expect_unlocked(install):
    """The install folder's lock is free: no patch holds it any more."""
    folder = os.open(install, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(folder, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        raise TestFailure("the install folder is still locked after the launcher ended")
    finally:
        os.close(folder)


def support_log_lines(path):
    """launcher.log's lines without their "[date time zone] " prefixes."""
    if not path.exists():
        raise TestFailure(f"there is no {path}")
    return [line.split("] ", 1)[1] for line in path.read_text(errors="replace").splitlines()
            if "] " in line]


def check_other_screens(args, work, shots, launcher, env, processes, atspi):
    """The window at scale factor 2 on the 1600x1000 screen, and at scale 1 on a 1280x800
    screen: it fits, every button is on the screen, and Close works."""
    scaled = processes.start([str(launcher)], env=dict(env, GDK_SCALE="2"),
                             stdout=open(work / "launcher-scaled.log", "w"),
                             stderr=subprocess.STDOUT)
    window = Window(atspi, shots, env["DISPLAY"], scaled)
    window.wait_log("Install folder:")
    window.button("Close")
    x, y, size = window_geometry()
    width, height = (int(v) for v in size.split("x"))
    if x < 0 or y < 0 or x + width > 1600 or y + height > 1000:
        raise TestFailure(f"at scale 2 the window is {size} at {x},{y}: off the 1600x1000 screen")
    window.screenshot("scale-2")
    window.press("Close")
    expect_clean_exit(scaled, "the launcher at scale 2, closed with its Close button,")
    log(f"at scale 2 the window is {size} device pixels and closes")

    small = start_display(processes, work, "1280x800")
    small_env = dict(env, DISPLAY=small)
    app = processes.start([str(launcher)], env=small_env,
                          stdout=open(work / "launcher-small.log", "w"), stderr=subprocess.STDOUT)
    window = Window(atspi, shots, small, app)
    window.wait_log("Install folder:")
    for name in ("Close", "Minimize", "Check", "Play", "Open Folder"):
        window.button(name)
    os.environ["DISPLAY"] = small
    try:
        x, y, size = window_geometry()
    finally:
        os.environ["DISPLAY"] = env["DISPLAY"]
    if size != "1240x800" or y < 0 or y + 800 > 800:
        raise TestFailure(f"on a 1280x800 screen the window is {size} at {x},{y}, not 1240x800 "
                          "on the screen")
    outside = []
    for name, entry in window.buttons().items():
        if not entry["showing"]:
            continue
        box = entry["node"].get_extents(atspi.CoordType.SCREEN)
        if box.x < 0 or box.y < 0 or box.x + box.width > 1280 or box.y + box.height > 800:
            outside.append(f"{name} at {box.x},{box.y} {box.width}x{box.height}")
    if outside:
        raise TestFailure(f"on a 1280x800 screen buttons lie off the screen: {outside}")
    window.screenshot("small-screen")
    window.press("Close")
    expect_clean_exit(app, "the launcher on a 1280x800 screen, closed with its Close button,")
    log("on a 1280x800 screen the window is 1240x800 with every button on it")


def start_weston(processes, work):
    """Starts a headless weston and returns the environment for its clients. Skips the test
    when weston is missing or cannot start here (its output is printed)."""
    if shutil.which("weston") is None:
        skip("weston is not installed")
    runtime = work / "xdg-runtime"
    runtime.mkdir(mode=0o700)
    socket = "wayland-ostravel"
    output = work / "weston.log"
    env = dict(os.environ, XDG_RUNTIME_DIR=str(runtime))
    env.pop("DISPLAY", None)
    # Pixman draws the frames (the headless backend draws nothing without it), and --debug
    # lets weston-screenshooter take them.
    server = processes.start(["weston", "--backend=headless-backend.so", "--use-pixman",
                              f"--socket={socket}", "--width=1600", "--height=1000",
                              "--idle-time=0", "--debug"],
                             env=env, stdout=subprocess.DEVNULL, stderr=open(output, "w"))
    end = time.monotonic() + STEP_DEADLINE
    while time.monotonic() < end and server.poll() is None:
        if (runtime / socket).exists():
            log(f"weston is ready on {socket}")
            return dict(env, WAYLAND_DISPLAY=socket)
        time.sleep(0.2)
    state = f"exited with status {server.poll()}" if server.poll() is not None else "has no socket"
    skip(f"weston cannot start here ({state}); its output:\n    " + "\n    ".join(
        output.read_text(errors="replace").strip().splitlines()))


def start_notification_server(processes, work):
    """Returns the file the notifications are written to, once the service is on the bus."""
    sink = work / "notifications.txt"
    server = pathlib.Path(__file__).with_name("notification_server.py")
    processes.start([sys.executable, str(server), str(sink)], stdout=subprocess.DEVNULL,
                    stderr=open(work / "notifications.log", "w"))
    wait_for("the notification service", lambda: pathlib.Path(f"{sink}.ready").exists())
    return sink


def run_wayland(args, work, shots, install, url, processes, expected, package_digest):
    """The launcher under a headless Wayland compositor: the page draws, Check works, and
    the window buttons work."""
    wayland = start_weston(processes, work)
    launcher = build_launcher(args, work, url)
    processes.start(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env=wayland,
                    stdout=subprocess.DEVNULL, stderr=open(work / "atspi.log", "w"))
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    notifications = start_notification_server(processes, work)
    env = dict(wayland, OSTRAVEL_LAUNCHER_BASE_DIR=str(install), GDK_BACKEND="wayland",
               GNOTIFICATION_BACKEND="freedesktop", XDG_STATE_HOME=str(work / "state"),
               WEBKIT_DISABLE_COMPOSITING_MODE="1")
    app = processes.start([str(launcher)], env=env, stdout=open(work / "launcher.log", "w"),
                          stderr=subprocess.STDOUT)

    def weston_screenshot(path):
        # weston-screenshooter writes wayland-screenshot-<time>.png in its working folder.
        folder = work / "weston-shot"
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir()
        try:
            subprocess.run(["weston-screenshooter"], cwd=folder, env=wayland, check=False,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=STEP_DEADLINE)
        except subprocess.TimeoutExpired:
            return
        shot = next(folder.glob("*.png"), None)
        if shot is not None:
            shutil.move(shot, path)

    window = Window(Atspi, shots, None, app, weston_screenshot)
    window.wait_log(f"Install folder: {install}")
    window.press("Check")
    window.wait_log("Check complete: 5 update(s)")
    shot = window.screenshot("wayland-checked")
    if shot.exists():
        colours = subprocess.run(["identify", "-format", "%k", str(shot)], capture_output=True,
                                 text=True).stdout.strip()
        if not colours.isdigit() or int(colours) < 64:
            raise TestFailure(f"the Wayland screenshot shows {colours or 'no'} colours: the page "
                              "did not draw")
        log(f"the page drew under Wayland ({colours} colours)")
    else:
        log("weston gave no screenshot; the page's drawing is judged by its accessible texts")
    # A patch that ends while the window is minimised is told by a notification. (In the
    # X11 run, a patch that ends in the focused window is not.)
    window.press("Patch")
    window.wait_log("Starting patch...")
    window.press("Minimize")
    window.wait_log("Patch complete.")
    wait_for("a notification that the patch ended",
             lambda: notifications.exists() and notifications.read_text() ==
             "Ostravel is ready to play\nThe patch is complete.\n", window.describe)
    if app.poll() is not None or any("Minimize failed" in line for line in window.log_lines()):
        raise TestFailure("Minimize failed under Wayland: " + window.describe())
    verify_install(install, expected, package_digest)
    window.press("Close")
    expect_clean_exit(app, "the launcher under Wayland, closed with its Close button,")
    log("under Wayland the page drew, Check and Patch worked, Minimize and Close worked, and "
        "the patch that ended minimised was notified")
    print("1 passed, 0 failed")
    return 0


def expect_clean_exit(process, what):
    """Waits for `process` to end by itself, with status 0."""
    try:
        code = process.wait(timeout=STEP_DEADLINE)
    except subprocess.TimeoutExpired:
        raise TestFailure(f"{what} did not end")
    if code != 0:
        raise TestFailure(f"{what} ended with status {code}")


def visible_windows(name=None):
    """The viewable top-level windows of the display, sorted; only those whose title matches
    the pattern `name` when it is given (menus and popups have no title)."""
    command = ["xdotool", "search", "--onlyvisible", "--maxdepth", "1"]
    command += ["--name", name] if name else [""]
    out = subprocess.run(command, capture_output=True, text=True).stdout
    return sorted(out.split())


def window_geometry():
    """(x, y, "WxH") of the launcher's window."""
    out = subprocess.run(["xdotool", "search", "--name", "^Ostravel Launcher$",
                          "getwindowgeometry"], capture_output=True, text=True).stdout
    position = size = None
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("Position:"):
            position = tuple(int(v) for v in line.split()[1].split(","))
        elif line.startswith("Geometry:"):
            size = line.split()[1]
    if position is None or size is None:
        raise TestFailure(f"cannot find the launcher's window: {out!r}")
    return position[0], position[1], size


def verify_install(install, expected, package_digest):
    problems = []
    for path, digest in expected.items():
        target = install / path
        if not target.is_file():
            problems.append(f"{path} is missing")
        elif file_sha256(target) != digest:
            problems.append(f"{path} has the wrong content")
    marker = install / "music/.installed"
    if not marker.is_file() or marker.read_text().strip().lower() != package_digest:
        problems.append("the package's install marker is missing or wrong")
    if problems:
        raise TestFailure("the install folder is not as published: " + "; ".join(problems))
    log(f"all {len(expected)} files installed and verified")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True, type=lambda p: __import__("pathlib").Path(p).resolve())
    parser.add_argument("--work", required=True, type=lambda p: __import__("pathlib").Path(p).resolve())
    parser.add_argument("--cxx", default="g++")
    parser.add_argument("--cc", default="gcc")
    parser.add_argument("--wayland", action="store_true")
    parser.add_argument("--in-session", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    check_prerequisites()
    if not args.in_session:
        # A private session bus for the accessibility bus to register on.
        command = ["dbus-run-session", "--", sys.executable, os.path.abspath(__file__),
                   "--in-session", "--source", str(args.source), "--work", str(args.work),
                   "--cxx", args.cxx, "--cc", args.cc] + (["--wayland"] if args.wayland else [])
        sys.exit(subprocess.run(command).returncode)
    sys.exit(run(args))


if __name__ == "__main__":
    main()
