#!/usr/bin/env bash
# Many small files over a link with latency: 2,000 files x 16 KiB from a server that
# waits 20 ms before every response (bench/latency/delay_server.py; nginx cannot
# delay), a fresh patch against `curl --parallel --parallel-max 8` and sequential
# `curl -K`, measured in the same run.
#
#   bench/latency/run.sh BUILD_DIR        (OSTRAVEL_BENCH_FILES, default 2000)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: bench/latency/run.sh BUILD_DIR}" && pwd)"
patcher="$build/tools/ostravel-patcher/ostravel-patcher"
measure="$repo/bench/patch/measure.py"
count="${OSTRAVEL_BENCH_FILES:-2000}"
[[ -x "$patcher" ]] || { echo "missing $patcher (build the release preset first)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/ostravel-bench-latency-XXXXXX")"
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/site/files"
coproc SERVER { exec python3 "$here/delay_server.py" "$work/site" 20; }
server_pid=$SERVER_PID
read -r port <&"${SERVER[0]}"
base_url="http://127.0.0.1:$port/files/"

python3 - "$work" "$base_url" "$count" <<'PY'
import hashlib, json, os, random, sys
work, base_url, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
root = os.path.join(work, "site", "files")
rng = random.Random(16)
files = []
with open(os.path.join(work, "curl.conf"), "w") as conf:
    for i in range(count):
        path = f"small/{i // 100:02}/file_{i:04}.bin"
        data = rng.randbytes(16 * 1024)
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        with open(os.path.join(root, path), "wb") as f:
            f.write(data)
        files.append({"path": path, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()})
        conf.write(f'url = "{base_url}{path}"\noutput = "{work}/pipe/{path}"\n')
with open(os.path.join(work, "site", "manifest.json"), "w") as f:
    json.dump({"version": "bench", "channel": "bench", "base_url": base_url, "files": files}, f)
PY

read -r patch_t _ < <("$measure" "$patcher" patch --manifest-url "http://127.0.0.1:$port/manifest.json" \
  --install-dir "$work/install")
read -r parallel_t _ < <("$measure" curl --silent --no-progress-meter --show-error --fail \
  --create-dirs --http1.1 \
  --parallel --parallel-max 8 -K "$work/curl.conf")
rm -rf "$work/pipe"
read -r serial_t _ < <("$measure" curl --silent --show-error --fail --create-dirs -K "$work/curl.conf")

awk -v n="$count" -v patch="$patch_t" -v par="$parallel_t" -v ser="$serial_t" 'BEGIN {
  printf "%d files x 16 KiB, 20 ms before every response (one run)\n", n
  printf "  ostravel-patcher patch                  %7.2f s\n", patch
  printf "  curl --parallel --parallel-max 8        %7.2f s\n", par
  printf "  curl -K, one file at a time             %7.2f s\n", ser
  printf "  ratio patch / curl --parallel           %7.2f   (target <= 1.00)\n", patch / par
}'
