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
source "$here/../common.sh"
bench_setup transfer "$@"
require_built "$patcher" "$repair_check"

mkdir -p "$work/site/files"
serve_site

python3 "$here/../make_files.py" "$work" "$base_url" 2000 300 300 assets
cat "$work"/site/files/assets/*/* >/dev/null

patch_times=() pipe_times=() patch_rss=() check_times=() openssl_times=()
for ((i = 1; i <= runs; i++)); do
  read -r t rss < <(fresh_patch)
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
