#!/usr/bin/env bash
# The transfer engine on many mid-sized files, beside the standard tools in the same run:
#   - a fresh patch of 2,000 files x 300 KiB from nginx on loopback, against one
#     `curl -K` (one connection, every file) followed by `openssl dgst -sha256`;
#   - a repair check of those 2,000 intact files, against two `openssl dgst` processes
#     (one per core of the benchmark machine);
#   - the patch's peak memory.
#
#   bench/transfer/run.sh BUILD_DIR        (OSTRAVEL_BENCH_RUNS, default 3)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: bench/transfer/run.sh BUILD_DIR}" && pwd)"
patcher="$build/tools/ostravel-patcher/ostravel-patcher"
repair_check="$build/bench/patch/repair_check_bench"
measure="$repo/bench/patch/measure.py"
nginx_serve="$repo/tools/testing/nginx-serve"
runs="${OSTRAVEL_BENCH_RUNS:-3}"
for tool in "$patcher" "$repair_check"; do
  [[ -x "$tool" ]] || { echo "missing $tool (build the release preset first)" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/ostravel-bench-transfer-XXXXXX")"
cleanup() {
  "$nginx_serve" stop "$work/nginx" || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/site/files"
port="$("$nginx_serve" start "$work/site" "$work/nginx")"
base_url="http://127.0.0.1:$port/files/"
manifest_url="http://127.0.0.1:$port/manifest.json"

python3 - "$work" "$base_url" <<'PY'
import hashlib, json, os, random, sys
work, base_url = sys.argv[1], sys.argv[2]
root = os.path.join(work, "site", "files")
rng = random.Random(300)
files = []
with open(os.path.join(work, "curl.conf"), "w") as conf, \
     open(os.path.join(work, "plain.list"), "wb") as plain:
    for i in range(2000):
        path = f"assets/{i // 100:02}/asset_{i:04}.bin"
        data = rng.randbytes(300 * 1024)
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        with open(os.path.join(root, path), "wb") as f:
            f.write(data)
        files.append({"path": path, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()})
        conf.write(f'url = "{base_url}{path}"\noutput = "{work}/pipe/{path}"\n')
        plain.write(path.encode() + b"\0")
with open(os.path.join(work, "site", "manifest.json"), "w") as f:
    json.dump({"version": "bench", "channel": "bench", "base_url": base_url, "files": files}, f)
PY
cat "$work"/site/files/assets/*/* >/dev/null

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
max_of() { sort -n | tail -1; }

patch_times=() pipe_times=() patch_rss=() check_times=() openssl_times=()
for ((i = 1; i <= runs; i++)); do
  rm -rf "$work/install" "$work/pipe"
  sync
  read -r t rss < <("$measure" "$patcher" patch --manifest-url "$manifest_url" \
    --install-dir "$work/install")
  patch_times+=("$t") patch_rss+=("$rss")
  sync
  read -r t _ < <("$measure" bash -c '
    set -e
    curl --silent --show-error --fail --create-dirs -K "$1/curl.conf"
    cd "$1/pipe" && xargs -0 openssl dgst -sha256 <"$1/plain.list" >/dev/null
  ' pipeline "$work")
  pipe_times+=("$t")
  rm -rf "$work/pipe"

  read -r t _ < <("$measure" "$repair_check" "$manifest_url" "$work/install")
  check_times+=("$t")
  read -r t _ < <("$measure" bash -c \
    'cd "$1" && xargs -0 -P 2 -n 1000 openssl dgst -sha256 <"$2" >/dev/null' \
    hash "$work/install" "$work/plain.list")
  openssl_times+=("$t")
done

patch_t="$(printf '%s\n' "${patch_times[@]}" | median)"
pipe_t="$(printf '%s\n' "${pipe_times[@]}" | median)"
check_t="$(printf '%s\n' "${check_times[@]}" | median)"
openssl_t="$(printf '%s\n' "${openssl_times[@]}" | median)"
patch_peak="$(printf '%s\n' "${patch_rss[@]}" | max_of)"

awk -v runs="$runs" -v patch="$patch_t" -v pipe="$pipe_t" -v check="$check_t" \
  -v openssl="$openssl_t" -v peak="$patch_peak" 'BEGIN {
  printf "2,000 files x 300 KiB from nginx on loopback; medians of %d runs\n", runs
  printf "  ostravel-patcher patch                %7.2f s\n", patch
  printf "  curl -K + openssl dgst                %7.2f s\n", pipe
  printf "  ratio patch / pipeline                %7.2f   (target <= 0.70)\n", patch / pipe
  printf "repair check of the 2,000 intact files\n"
  printf "  repair check                          %7.2f s\n", check
  printf "  openssl dgst, 2 processes             %7.2f s\n", openssl
  printf "  ratio repair check / openssl          %7.2f   (target <= 0.80)\n", check / openssl
  printf "peak memory of the patch (ru_maxrss)    %7.1f MiB (target < 64)\n", peak / 1024
}'
