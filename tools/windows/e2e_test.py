#!/usr/bin/env python3
"""The Windows tools end to end under wine64, against nginx on loopback.

    e2e_test.py PATCHER_EXE PUBLISH_EXE PROBE_EXE WINE_RUN WINE_PREFIX

ostravel-publish.exe publishes a build (many files, a non-ASCII name, a path longer than
260 characters, a package); nginx serves it over TLS with a test CA and, rate-limited,
over plain HTTP; a small server of this script's own drops the first response for one
file half-way. ostravel-patcher.exe then checks, patches 8 at once over TLS with
--ca-file (and refuses the server without it), resumes the dropped body, repairs a
damaged file, installs the package made with every ZIP method, deletes an old patch,
launches the game (a console test program), and after a kill in the middle of a patch
finishes byte-exact on the next run. A file that another program holds open while the
patch replaces it fails the run cleanly, and the next run completes.
"""

import hashlib
import http.server
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

PATCHER, PUBLISH, PROBE, WINE_RUN, PREFIX = map(os.path.abspath, sys.argv[1:6])
TIMEOUT = 300


def win(path):
    """A path of the build machine as a program under Wine names it (its Z: drive)."""
    return "Z:" + str(path).replace("/", "\\")


def run(exe, *args, check=True, expect=0):
    done = subprocess.run([WINE_RUN, PREFIX, exe, *args], capture_output=True, text=True,
                          timeout=TIMEOUT)
    if check and done.returncode != expect:
        sys.exit(f"FAIL: {os.path.basename(exe)} {' '.join(args)} exited {done.returncode}, "
                 f"not {expect}\n{done.stdout}\n{done.stderr}")
    return done


def kill_windows_program(started):
    """SIGKILL to the Windows program that `started` (wine-run) runs: under Wine it is the
    process that wine-run's timeout started, and it ends without running any code."""
    children = pathlib.Path(f"/proc/{started.pid}/task/{started.pid}/children")
    for pid in children.read_text().split():
        os.kill(int(pid), signal.SIGKILL)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tree(root):
    """Relative path -> SHA-256 of every file under root."""
    root = pathlib.Path(root)
    return {p.relative_to(root).as_posix(): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in root.rglob("*") if p.is_file()}


def expect_installed(install, build, what):
    """Every file of the build is in the install folder with the same bytes."""
    have = tree(install)
    for name, digest in tree(build).items():
        if not name.startswith("levelpack/") and have.get(name) != digest:
            sys.exit(f"FAIL ({what}): {name} is {'missing' if name not in have else 'different'}")


def write(path, data):
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def make_ca(folder):
    """A test CA and a certificate for 127.0.0.1 signed by it."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=folder)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Test CA",
            "-keyout", "ca.key", "-out", "ca.pem")
    (folder / "san.cnf").write_text("subjectAltName=IP:127.0.0.1\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
            "server.key", "-out", "server.csr")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "san.cnf", "-out", "server.pem")


class Nginx:
    """nginx serving a folder over TLS (tls_port) and rate-limited plain HTTP (slow_port)."""

    def __init__(self, root, state, certs):
        self.state = state
        self.tls_port, self.slow_port = free_port(), free_port()
        (state / "tmp").mkdir(parents=True)
        (state / "nginx.conf").write_text(f"""
daemon on; master_process off; pid {state}/nginx.pid; error_log {state}/error.log warn;
events {{ worker_connections 256; }}
http {{
  access_log {state}/access.log;
  client_body_temp_path {state}/tmp/body; proxy_temp_path {state}/tmp/proxy;
  fastcgi_temp_path {state}/tmp/fastcgi; uwsgi_temp_path {state}/tmp/uwsgi;
  scgi_temp_path {state}/tmp/scgi;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{self.tls_port} ssl http2;
    ssl_certificate {certs}/server.pem; ssl_certificate_key {certs}/server.key;
    root {root};
  }}
  server {{ listen 127.0.0.1:{self.slow_port}; root {root}; limit_rate 256k; }}
}}
""")
        subprocess.run(["nginx", "-p", str(state), "-e", str(state / "error.log"), "-c",
                        str(state / "nginx.conf")], check=True)
        for port in (self.tls_port, self.slow_port):
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                    break
                except OSError:
                    time.sleep(0.05)

    def stop(self):
        pid = (self.state / "nginx.pid").read_text().strip()
        os.kill(int(pid), signal.SIGTERM)


class DroppingServer(http.server.ThreadingHTTPServer):
    """Serves a folder with ranges; the first GET of `drop` ends half-way through its body."""

    def __init__(self, root, drop):
        self.root, self.drop, self.dropped, self.ranges = pathlib.Path(root), drop, False, []
        super().__init__(("127.0.0.1", 0), DroppingHandler)


class DroppingHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server
        name = self.path.split("?")[0].lstrip("/")
        path = server.root / name
        if not path.is_file():
            self.send_error(404)
            return
        data = path.read_bytes()
        start = 0
        if (header := self.headers.get("Range")) and header.startswith("bytes="):
            start = int(header[6:].split("-")[0])
            server.ranges.append((name, start))
        self.send_response(206 if start else 200)
        if start:
            self.send_header("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")
        self.send_header("Content-Length", str(len(data) - start))
        self.end_headers()
        if name == server.drop and not server.dropped:
            server.dropped = True
            self.wfile.write(data[start:start + (len(data) - start) // 2])
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            return
        self.wfile.write(data[start:])


def main():
    work = pathlib.Path(tempfile.mkdtemp(prefix="ostravel-win-e2e-"))
    nginx = None
    try:
        build, site, certs = work / "build", work / "site", work / "certs"
        # The install folder's own name is long, so that a file deep in it has a path
        # longer than 260 characters there (and a shorter one in the build folder).
        install = work / ("install-" + "i" * 60)
        certs.mkdir()
        make_ca(certs)
        # The build: the game (a console test program), many small files for 8 at once,
        # a large one, a non-ASCII name, a path longer than 260 characters, old patches.
        build.mkdir()
        shutil.copy(PROBE, build / "Ostravel.exe")
        for i in range(40):
            write(build / f"data/small/{i:02}.bin", os.urandom(20_000 + i))
        write(build / "data/big.pck", os.urandom(6 * 1024 * 1024))
        write(build / "data/Ünïcode/文件.pck", b"non-ASCII\n" * 100)
        long_dir = "/".join(["deep-" + "d" * 45] * 3)
        write(build / long_dir / "long-name-file.bin", os.urandom(5000))
        write(build / "patches/p1.pck", os.urandom(10_000))
        package = build / "levelpack" # published as one ZIP, extracted to levels/
        for i in range(5):
            write(package / f"level{i}/map.dat", os.urandom(30_000) + b"\0" * 30_000)
        if len(win(install / long_dir / "long-name-file.bin")) <= 260:
            sys.exit("FAIL: the long path is not longer than 260 characters")

        nginx = Nginx(site, work / "nginx", certs)
        base = f"https://127.0.0.1:{nginx.tls_port}/"
        manifest = base + "manifest.json"
        tls = ["--install-dir", win(install), "--manifest-url", manifest,
               "--ca-file", win(certs / "ca.pem")]

        def publish(method="deflate", *extra):
            if site.exists():
                shutil.rmtree(site)
            run(PUBLISH, win(build), win(site), "--base-url", base, "--quiet", "--zip-method",
                method, "--package", "levelpack:extract_to=levels", *extra)

        def expect_package():
            # Beside the files, the package's install marker.
            have = {n: d for n, d in tree(install / "levels").items() if n != ".ostravel_installed"}
            if have != tree(package):
                sys.exit(f"FAIL: the package's files differ: {sorted(have)}")

        publish()
        # Without the test CA the server is not trusted: nothing is installed.
        refused = run(PATCHER, "check", "--install-dir", win(install), "--manifest-url", manifest,
                      check=False)
        if refused.returncode != 1 or install.exists() and any(install.iterdir()):
            sys.exit(f"FAIL: an untrusted server was accepted:\n{refused.stderr}")
        run(PATCHER, "check", "--exit-code", *tls, expect=10)

        # An old patch the build no longer lists, and a file of the player's beside it.
        write(install / "patches/old.pck", b"old")
        write(install / "patches/notes.txt", b"mine")
        run(PATCHER, "patch", "--parallel", "8", *tls)
        expect_installed(install, build, "first patch")
        expect_package()
        if (install / "patches/old.pck").exists() or not (install / "patches/notes.txt").exists():
            sys.exit("FAIL: the clean-up of old patches")
        run(PATCHER, "check", "--exit-code", *tls, expect=0)

        # Repair: a damaged file of the same size is found by its digest, and healed from
        # the blocks it still holds (its chunk index and block digests beside it).
        damaged = install / "data/big.pck"
        data = bytearray(damaged.read_bytes())
        data[1000:1010] = b"0123456789"
        damaged.write_bytes(bytes(data))
        repaired = run(PATCHER, "repair", *tls)
        expect_installed(install, build, "repair")
        if "reused from the copy on disk" not in repaired.stderr:
            sys.exit("FAIL: the repair did not heal the file from the copy on disk\n" +
                     repaired.stderr)

        # The package with every method.
        for method in ("store", "zstd", "xz", "bzip2", "deflate"):
            write(package / "level0/version.txt", method.encode())
            publish(method)
            run(PATCHER, "patch", *tls)
            expect_package()

        # A dropped body: the transfer resumes where it broke off. Without a chunk index, so
        # that the file comes whole and not from the chunks of the copy on disk.
        write(build / "data/big.pck", os.urandom(6 * 1024 * 1024))
        publish("deflate", "--chunk-index-threshold", "0")
        dropping = DroppingServer(site, "data/big.pck")
        threading.Thread(target=dropping.serve_forever, daemon=True).start()
        plain = ["--install-dir", win(install), "--manifest-url",
                 f"http://127.0.0.1:{dropping.server_address[1]}/manifest.json"]
        # The manifest names the TLS server as its base; the dropping server has its own copy.
        (site / "manifest.json").write_text((site / "manifest.json").read_text().replace(
            base, f"http://127.0.0.1:{dropping.server_address[1]}/"))
        run(PATCHER, "patch", "--parallel", "1", *plain)
        dropping.shutdown()
        expect_installed(install, build, "dropped body")
        if not dropping.dropped or not any(n == "data/big.pck" and s > 0 for n, s in dropping.ranges):
            sys.exit(f"FAIL: the dropped body was not resumed: {dropping.ranges}")

        # Launch: the game starts in the install folder and records its start.
        record = install / "record"
        record.unlink(missing_ok=True)
        run(PATCHER, "launch", "--install-dir", win(install))
        for _ in range(200):
            if record.exists():
                break
            time.sleep(0.05)
        if not record.exists():
            sys.exit("FAIL: the launched game never started")

        # A kill in the middle of a patch (rate-limited), then a run that finishes.
        write(build / "data/big.pck", os.urandom(6 * 1024 * 1024))
        publish()
        slow_base = f"http://127.0.0.1:{nginx.slow_port}/"
        (site / "manifest.json").write_text(
            (site / "manifest.json").read_text().replace(base, slow_base))
        slow = ["--install-dir", win(install), "--manifest-url", slow_base + "manifest.json"]
        patcher = subprocess.Popen([WINE_RUN, PREFIX, PATCHER, "patch", *slow],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        staging = install / ".ostravel_downloads"
        for _ in range(400):
            if staging.exists() and any(p.stat().st_size > 0 for p in staging.rglob("*") if p.is_file()):
                break
            time.sleep(0.05)
        # The Windows process dies at once, as by TerminateProcess: no code of its own runs.
        kill_windows_program(patcher)
        patcher.wait(timeout=TIMEOUT)
        new_big = (build / "data/big.pck").read_bytes()
        if patcher.returncode == 0 or (install / "data/big.pck").read_bytes() == new_big:
            sys.exit(f"FAIL: the kill came after the patch (exit {patcher.returncode})")
        run(PATCHER, "patch", *slow)
        expect_installed(install, build, "after a kill")

        # A file held open by another program while the patch replaces it.
        write(build / "data/small/00.bin", os.urandom(20_000))
        publish()
        held = install / "data/small/00.bin"
        before = held.read_bytes()
        ready = work / "held"
        holder = subprocess.Popen([WINE_RUN, PREFIX, PROBE, "--hold", win(held), win(ready)])
        for _ in range(400):
            if ready.exists():
                break
            time.sleep(0.05)
        failed = run(PATCHER, "patch", *tls, check=False)
        kill_windows_program(holder)
        holder.wait(timeout=TIMEOUT)
        if failed.returncode != 1 or held.read_bytes() != before:
            sys.exit(f"FAIL: replacing a held file: exit {failed.returncode}\n{failed.stderr}")
        run(PATCHER, "patch", *tls)
        expect_installed(install, build, "after the held file")
        print("ok: the Windows tools end to end")
    finally:
        if nginx is not None:
            nginx.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
