#!/usr/bin/env bash
# Kills `ostravel-patcher patch` with SIGKILL at random moments while it updates large
# files from their chunk indexes (delta downloads under a rate cap), fifteen times
# in a row, then lets it finish. Afterwards every installed file must match the new
# build byte for byte, and the server must have sent far fewer bytes of those files than
# they hold: the changed chunks travelled, not the files.
#
#   delta_crash_test.sh PATCHER PUBLISHER NGINX_SERVE
set -euo pipefail

patcher="$1"
publisher="$2"
nginx_serve="$3"
kills="${OSTRAVEL_CRASH_KILLS:-15}"
source "$(dirname "${BASH_SOURCE[0]}")/kill_runs.sh"

work="$(mktemp -d "${TMPDIR:-/tmp}/ostravel-delta-crash-XXXXXX")"
cleanup() {
  "$nginx_serve" stop "$work/nginx" || true
  rm -rf "$work"
}
trap cleanup EXIT

build="$work/build"
web="$work/web"
install="$work/game"
mkdir -p "$build" "$web"

# Version 1: three large files of random bytes and a small one.
python3 - "$build" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(4711)
os.makedirs(os.path.join(root, "data"), exist_ok=True)
for i in range(3):
    with open(os.path.join(root, "data", f"big{i}.pak"), "wb") as f:
        f.write(rng.randbytes(2 * 1024 * 1024 + i * 12345))
with open(os.path.join(root, "readme.txt"), "w") as f:
    f.write("version 1\n")
PY

port="$("$nginx_serve" start "$web" "$work/nginx")"
base_url="http://127.0.0.1:$port/"
publish() {
  "$publisher" "$build" "$web" --base-url "$base_url" --build-version "$1" >/dev/null
}
args=(patch --manifest-url "${base_url}manifest.json" --install-dir "$install" --parallel 8)

publish 1
"$patcher" "${args[@]}" --quiet >/dev/null

# Version 2: in each large file, 24 runs of 64 bytes changed at random places and 16 bytes
# inserted near the start.
python3 - "$build" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(815)
for i in range(3):
    path = os.path.join(root, "data", f"big{i}.pak")
    data = bytearray(open(path, "rb").read())
    for _ in range(24):
        at = rng.randrange(0, len(data) - 64)
        data[at:at + 64] = rng.randbytes(64)
    data[4096:4096] = b"sixteen bytes..."
    open(path, "wb").write(bytes(data))
with open(os.path.join(root, "readme.txt"), "w") as f:
    f.write("version 2\n")
PY
publish 2

# Unkilled and uncapped, on copies of the install: the summary says what was reused.
cp -a "$install" "$work/game-text"
cp -a "$install" "$work/game-json"
"$patcher" patch --manifest-url "${base_url}manifest.json" --install-dir "$work/game-text" \
  2>/dev/null >"$work/text.out"
grep -q "reused from copies on disk" "$work/text.out" ||
  { echo "the summary line names no reused bytes:"; cat "$work/text.out"; exit 1; }
"$patcher" patch --json --manifest-url "${base_url}manifest.json" \
  --install-dir "$work/game-json" >"$work/json.out"
python3 - "$work/json.out" <<'PY'
import json, sys
done = [json.loads(line) for line in open(sys.argv[1]) if '"PatchDone"' in line][-1]
summary = done["summary"]
print(f"one run: {summary['downloaded_bytes']} bytes downloaded, {summary['reused_bytes']} reused")
if not summary["reused_bytes"] > 3 * summary["downloaded_bytes"]:
    sys.exit("expected most bytes reused")
PY
: >"$work/nginx/access.log"
# About 800 KB of changed chunks at 32 KiB/s: the kills fall all through the deltas.
args+=(--limit-rate 32K)

kill_runs "$kills" 750 "$work/run.log" "$patcher" "${args[@]}"

failed=0
for file in data/big0.pak data/big1.pak data/big2.pak readme.txt; do
  cmp -s "$build/$file" "$install/$file" || { echo "$file does not match the build"; failed=1; }
done
if [[ -e "$install/.ostravel_downloads" ]]; then
  echo "staging folder left"
  failed=1
fi
# The bytes nginx sent of the large files (the combined log's $body_bytes_sent), against
# their size.
python3 - "$work/nginx/access.log" "$build/data" <<'PY' || failed=1
import os, re, sys
log, data = sys.argv[1:]
sent = 0
for line in open(log):
    match = re.search(r'"GET /data/big\d\.pak HTTP/[\d.]+" \d+ (\d+)', line)
    if match:
        sent += int(match.group(1))
size = sum(os.path.getsize(os.path.join(data, name)) for name in os.listdir(data)
           if name.endswith(".pak"))
print(f"sent {sent} bytes of the large files' {size}")
if sent * 4 > size:
    print("expected the changed chunks to travel, not the files")
    sys.exit(1)
PY
exit "$failed"
