#!/usr/bin/env python3
"""The publish-and-patch round trip against a real web server.

Publishes a generated build, serves it with nginx on a free loopback port, runs
`ostravel-patcher check` and `patch` into an empty install folder, changes the
build (files changed and added, one patch file dropped), republishes and patches
again, then corrupts the install and repairs it. After every patch run each
installed file must match the build folder.

usage: round_trip.py OSTRAVEL_PUBLISH OSTRAVEL_PATCHER NGINX_SERVE
Exits 77 (skipped) while the patcher has no `patch` command.
"""
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SKIP = 77
PACKAGE = "data"
MARKER = "data/.ostravel_installed"


UMASK = os.umask(0o022)
os.umask(UMASK)


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def patcher_has_patch_command(patcher):
    if not os.access(patcher, os.X_OK):
        return False
    result = subprocess.run([patcher, "--help"], capture_output=True, text=True)
    text = result.stdout + result.stderr
    return re.search(r"(?<![\w-])patch(?![\w-])", text) is not None


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def generate_build(root):
    rng = random.Random(1234)
    for i in range(40):
        write(root / f"content/set{i % 4}/file{i:02}.txt",
              "".join(f"line {j} of file {i}\n" for j in range(rng.randint(1, 400))).encode())
    write(root / "bin/game.bin", bytes(rng.getrandbits(8) for _ in range(300_000)))
    write(root / "readme.txt", b"Ostravel test build\n")
    for i in range(12):
        write(root / f"{PACKAGE}/level{i}/map.dat", f"map {i}\n".encode() * 2000)
    (root / f"{PACKAGE}/empty").mkdir(parents=True)
    write(root / "patches/a.pck", b"patch a" * 1000)
    write(root / "patches/b.pck", b"patch b" * 1000)
    # The game (started by `launch`) and a script inside the package: both executable.
    write(root / "Ostravel.x86_64", b"#!/bin/sh\necho started > launched.txt\n")
    (root / "Ostravel.x86_64").chmod(0o755)
    write(root / f"{PACKAGE}/tools/run.sh", b"#!/bin/sh\n")
    (root / f"{PACKAGE}/tools/run.sh").chmod(0o755)


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def verify_install(build, install, manifest):
    """Every build file is installed with the same bytes; nothing stale stays in patches/."""
    for source in build.rglob("*"):
        if source.is_file():
            relative = source.relative_to(build)
            installed = install / relative
            if not installed.is_file():
                fail(f"not installed: {relative}")
            if installed.read_bytes() != source.read_bytes():
                fail(f"installed file differs from the build: {relative}")
    package = next(f for f in manifest["files"] if f["type"] == "zip_extract")
    marker = install / package["install_marker"]
    if marker.read_text() != package["sha256"] + "\n":
        fail("the package's install marker does not hold the archive digest")
    listed = {f["path"] for f in manifest["files"]}
    for patch in (install / "patches").rglob("*.pck"):
        name = patch.relative_to(install).as_posix()
        if name not in listed:
            fail(f"an unlisted patch file stayed: {name}")
    if (install / ".ostravel_downloads").exists():
        fail("the staging folder was not removed after a successful run")


def find_summary(lines):
    """The last JSON object in the output that carries `downloaded_bytes`."""
    found = None

    def visit(value):
        nonlocal found
        if isinstance(value, dict):
            if "downloaded_bytes" in value and "updated_files" in value:
                found = value
            for item in value.values():
                visit(item)
        elif isinstance(value, list):
            for item in value:
                visit(item)

    for line in lines.splitlines():
        line = line.strip()
        if line.startswith("{"):
            try:
                visit(json.loads(line))
            except json.JSONDecodeError:
                pass
    if found is None:
        fail("the patcher's --json output has no summary with downloaded_bytes:\n" + lines)
    return found


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    publisher, patcher, nginx_serve = sys.argv[1:]
    if not patcher_has_patch_command(patcher):
        print(f"SKIP: {patcher} has no `patch` command yet; the round trip needs it")
        return SKIP
    if not shutil.which("nginx") and not Path("/usr/sbin/nginx").exists():
        fail("nginx is not installed (./dev setup installs it)")

    work = Path(tempfile.mkdtemp(prefix="ostravel-round-trip-"))
    state = work / "nginx"
    web = work / "web"
    web.mkdir()
    try:
        port = subprocess.run([nginx_serve, "start", str(web), str(state)], check=True,
                              capture_output=True, text=True).stdout.strip()
        base_url = f"http://127.0.0.1:{port}/"
        manifest_url = base_url + "manifest.json"
        build = work / "build"
        install = work / "install"
        generate_build(build)

        def publish(version):
            subprocess.run([publisher, str(build), str(web), "--base-url", base_url,
                            "--build-version", version, "--package", PACKAGE, "--json"],
                           check=True, stdout=subprocess.DEVNULL)
            return json.loads((web / "manifest.json").read_text())

        def patcher_run(command):
            result = subprocess.run([patcher, command, "--manifest-url", manifest_url,
                                     "--install-dir", str(install), "--json"],
                                    capture_output=True, text=True)
            if result.returncode != 0:
                fail(f"`ostravel-patcher {command}` exited with {result.returncode}:\n"
                     f"{result.stdout}\n{result.stderr}")
            return result.stdout

        print("publishing version 1 and patching an empty install folder")
        manifest1 = publish("1")
        patcher_run("check")
        summary = find_summary(patcher_run("patch"))
        if summary["updated_files"] != len(manifest1["files"]):
            fail(f"first patch installed {summary['updated_files']} entries, "
                 f"expected {len(manifest1['files'])}")
        verify_install(build, install, manifest1)
        for executable in ("Ostravel.x86_64", f"{PACKAGE}/tools/run.sh"):
            if (install / executable).stat().st_mode & 0o111 != 0o111 & ~UMASK:
                fail(f"{executable} was installed without its executable bits")
        if (install / "readme.txt").stat().st_mode & 0o111:
            fail("readme.txt was installed executable")
        launched = subprocess.run([patcher, "launch", "--install-dir", str(install)],
                                  capture_output=True, text=True)
        if launched.returncode != 0:
            fail(f"`ostravel-patcher launch` exited with {launched.returncode}: {launched.stderr}")
        for _ in range(500):
            if (install / "launched.txt").exists():
                break
            time.sleep(0.01)
        else:
            fail("the launched game did not start")

        print("publishing version 2 (two files changed, one added, one patch file dropped)")
        write(build / "content/set0/file00.txt", b"changed content\n")
        write(build / f"{PACKAGE}/level3/map.dat", b"changed map\n")
        write(build / "content/new.txt", b"a new file\n")
        (build / "patches/b.pck").unlink()
        manifest2 = publish("2")
        old = {f["path"]: f["sha256"] for f in manifest1["files"]}
        changed = [f for f in manifest2["files"] if old.get(f["path"]) != f["sha256"]]
        expected_paths = {"content/set0/file00.txt", "content/new.txt", PACKAGE + ".zip"}
        if {f["path"] for f in changed} != expected_paths:
            fail(f"unexpected changes between the manifests: {[f['path'] for f in changed]}")
        summary = find_summary(patcher_run("patch"))
        expected_bytes = sum(f["size"] for f in changed)
        if summary["updated_files"] != len(changed) or summary["downloaded_bytes"] != expected_bytes:
            fail(f"second patch: updated_files {summary['updated_files']}, downloaded_bytes "
                 f"{summary['downloaded_bytes']}; expected {len(changed)} and {expected_bytes}")
        if summary.get("deleted_files") != 1 or (install / "patches/b.pck").exists():
            fail("the dropped patch file was not deleted")
        verify_install(build, install, manifest2)

        print("corrupting the install and repairing it")
        game = install / "bin/game.bin"
        data = bytearray(game.read_bytes())
        data[1000] ^= 0xFF
        game.write_bytes(bytes(data))
        (install / f"{PACKAGE}/level5/map.dat").unlink()
        summary = find_summary(patcher_run("repair"))
        if summary["downloaded_bytes"] == 0:
            fail("repair downloaded nothing")
        verify_install(build, install, manifest2)
        if sha256(game) != sha256(build / "bin/game.bin"):
            fail("repair left the corrupted file")
        print("round trip passed")
        return 0
    finally:
        subprocess.run([nginx_serve, "stop", str(state)], check=False)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
