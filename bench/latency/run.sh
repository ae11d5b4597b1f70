#!/usr/bin/env bash
# Many small files over a link with latency: 2,000 files x 16 KiB from a server that
# waits 20 ms before every response (bench/latency/delay_server.py; nginx cannot
# delay), a fresh patch against `curl --parallel --parallel-max 8` and sequential
# `curl -K`, measured in the same run.
#
#   bench/latency/run.sh BUILD_DIR        (OSTRAVEL_BENCH_FILES, default 2000)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../common.sh"
bench_setup latency "$@"
count="${OSTRAVEL_BENCH_FILES:-2000}"
require_built "$patcher"

mkdir -p "$work/site/files"
coproc SERVER { exec python3 "$here/delay_server.py" "$work/site" 20; }
server_pid=$SERVER_PID
read -r port <&"${SERVER[0]}"
base_url="http://127.0.0.1:$port/files/"
manifest_url="http://127.0.0.1:$port/manifest.json"

python3 "$here/../make_files.py" "$work" "$base_url" "$count" 16 16 small

read -r patch_t _ < <(fresh_patch)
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
