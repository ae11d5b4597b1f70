#!/usr/bin/env bash
# Kills `ostravel-patcher patch` with SIGKILL at random moments while it patches a
# small build from a throttled nginx, twenty times in a row, then lets it finish.
# Afterwards every installed file must match the manifest, a check must find nothing
# to do, and nothing outside the install folder may have changed. The build holds
# files whose names differ only in their extension, of the same size, so that they
# are downloaded side by side.
#
#   crash_test.sh PATCHER NGINX_SERVE
set -euo pipefail

patcher="$1"
nginx_serve="$2"
kills="${OSTRAVEL_CRASH_KILLS:-20}"
source "$(dirname "${BASH_SOURCE[0]}")/kill_runs.sh"

work="$(mktemp -d "${TMPDIR:-/tmp}/ostravel-crash-XXXXXX")"
cleanup() {
  "$nginx_serve" stop "$work/nginx" || true
  rm -rf "$work"
}
trap cleanup EXIT

site="$work/site"
install="$work/outside/game"
mkdir -p "$site/files" "$work/outside"
printf 'a neighbour of the install folder\n' >"$work/outside/neighbour.txt"

# The build, its manifest written once the port is known.
python3 - "$site/files" <<'PY'
import io, os, random, sys, zipfile
root = sys.argv[1]
rng = random.Random(1234)

def put(path, data):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data)

def text(n):
    words = [b"ostravel", b"patch", b"map", b"voice", b"level", b"\n"]
    out = bytearray()
    while len(out) < n:
        out += rng.choice(words) + b" "
    return bytes(out[:n])

def package(path, members):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, data, method in members:
            archive.writestr(name, data, compress_type=method)
    put(path, buffer.getvalue())

def small(i):
    put(f"data/small/s{i:02}.txt", text(rng.randint(1, 8 * 1024)))
    order.append(f"data/small/s{i:02}.txt")

# Files of one size whose names share everything up to the extension, each with
# bytes of its own, drawn from a generator of their own so that the other files stay
# as they were.
sibling_rng = random.Random(5678)
def siblings(stem, extensions, size):
    for extension in extensions:
        put(f"{stem}.{extension}", sibling_rng.randbytes(size))
        order.append(f"{stem}.{extension}")

# Large files, packages and small files interleaved, so that the kills meet
# downloads, installs and extractions alike.
order = []
for i in range(0, 5):
    small(i)
siblings("data/level", ["idx", "pak", "dat"], 32 * 1024)
put("data/level2.dat", text(300 * 1024))
package("packages/content.zip",
        [(f"maps/m{i:02}.map", rng.randbytes(30 * 1024) if i % 2 else text(40 * 1024),
          zipfile.ZIP_STORED if i % 2 else zipfile.ZIP_DEFLATED) for i in range(12)])
order += ["data/level2.dat", "packages/content.zip"]
for i in range(5, 10):
    small(i)
put("bin/game.x86_64", rng.randbytes(300 * 1024))
put("patches/data_01.pck", rng.randbytes(300 * 1024))
order += ["bin/game.x86_64", "patches/data_01.pck"]
siblings("Ostravel", ["x86_64", "pck"], 64 * 1024)
for i in range(10, 20):
    small(i)
siblings("data/maps/forest", ["idx", "pak", "dat"], 24 * 1024)
package("packages/voices.zip",
        [(f"en/v{i}.ogg", rng.randbytes(40 * 1024), zipfile.ZIP_STORED) for i in range(4)])
put("data/level1.dat", rng.randbytes(300 * 1024))
order += ["packages/voices.zip", "data/level1.dat"]
for i in range(20, 30):
    small(i)
siblings("sound/voice", ["idx", "pak", "dat"], 24 * 1024)
with open(os.path.join(root, "..", "order.txt"), "w") as f:
    f.write("\n".join(order) + "\n")
PY

# About 2 MB at 64 KB/s a connection (nginx sends the first second's worth of every
# answer at once) and 128 KiB/s in all: the twenty kills fall all through the run,
# the last run finishes it.
port="$("$nginx_serve" start "$site" "$work/nginx" 64k)"

python3 - "$site" "http://127.0.0.1:$port/files/" <<'PY'
import hashlib, json, os, sys
site, base_url = sys.argv[1], sys.argv[2]
root = os.path.join(site, "files")
packages = {
    "packages/content.zip": ("content", "content/.installed", False),
    "packages/voices.zip": ("voices", "voices/.installed", True),
}
files = []
with open(os.path.join(site, "order.txt")) as f:
    order = f.read().split()
for path in order:
    with open(os.path.join(root, path), "rb") as f:
        data = f.read()
    entry = {"path": path, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
    if path == "Ostravel.x86_64":
        entry["executable"] = True
    if path in packages:
        extract_to, marker, delete = packages[path]
        entry.update(type="zip_extract", extract_to=extract_to, install_marker=marker,
                     delete_after_extract=delete)
    files.append(entry)
manifest = {"version": "crash-1", "channel": "test", "base_url": base_url,
            "delete_unknown_patch_files": True, "files": files}
with open(os.path.join(site, "manifest.json"), "w") as f:
    json.dump(manifest, f)
PY

snapshot_outside() {
  (cd "$work" && find outside site -path outside/game -prune -o -type f -print0 |
    sort -z | xargs -0 sha256sum)
}
before="$(snapshot_outside)"

# Eight transfers at once, capped for the whole run, so that the kills meet several
# transfers and installs in flight.
args=(patch --manifest-url "http://127.0.0.1:$port/manifest.json" --install-dir "$install"
  --parallel 8 --limit-rate 131072)
kill_runs "$kills" 500 "$work/run.log" "$patcher" "${args[@]}"

python3 - "$site" "$install" <<'PY'
import hashlib, json, os, sys, zipfile
site, install = sys.argv[1], sys.argv[2]
with open(os.path.join(site, "manifest.json")) as f:
    manifest = json.load(f)
bad = []
def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()
for entry in manifest["files"]:
    path = entry["path"]
    local = os.path.join(install, path)
    if entry.get("type") == "zip_extract":
        marker = os.path.join(install, entry["install_marker"])
        if not os.path.exists(marker) or open(marker).read() != entry["sha256"] + "\n":
            bad.append(f"{path}: marker")
        with zipfile.ZipFile(os.path.join(site, "files", path)) as archive:
            for name in archive.namelist():
                target = os.path.join(install, entry["extract_to"], name)
                if not os.path.isfile(target) or open(target, "rb").read() != archive.read(name):
                    bad.append(f"{path}: {name}")
        if entry["delete_after_extract"]:
            if os.path.exists(local):
                bad.append(f"{path}: archive kept")
            continue
    if not os.path.isfile(local) or digest(local) != entry["sha256"]:
        bad.append(f"{path}: digest")
if os.path.exists(os.path.join(install, ".ostravel_downloads")):
    bad.append("staging folder left")
if bad:
    print("files that do not match the manifest:", *bad, sep="\n  ")
    sys.exit(1)
print(f"all {len(manifest['files'])} entries verified")
PY

# A check of the patched folder plans nothing.
check_args=(check --json --manifest-url "http://127.0.0.1:$port/manifest.json"
  --install-dir "$install")
if ! "$patcher" "${check_args[@]}" >"$work/check.json" 2>"$work/check.log"; then
  echo "the check failed:"
  cat "$work/check.log"
  exit 1
fi
python3 - "$work/check.json" <<'PY'
import json, sys
with open(sys.argv[1]) as f:
    lines = [json.loads(line) for line in f if line.strip()]
results = [line for line in lines if line["kind"] in ("CheckResult", "check-result")]
if len(results) != 1:
    print("the check printed", len(results), "check-result lines")
    sys.exit(1)
planned = [f"{u['path']}: {u['reason']}" for u in results[0]["updates"] if u["needs_update"]]
if results[0]["update_count"] != 0 or planned:
    print("the check still plans:", *planned, sep="\n  ")
    sys.exit(1)
print(f"the check plans nothing for {results[0]['file_count']} entries")
PY

after="$(snapshot_outside)"
if [[ "$before" != "$after" ]]; then
  echo "files outside the install folder changed:"
  diff <(echo "$before") <(echo "$after") || true
  exit 1
fi
echo "nothing outside the install folder changed"
