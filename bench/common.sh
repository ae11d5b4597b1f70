# shellcheck shell=bash disable=SC2034  # the variables set here are for the scripts
# What the benchmark scripts share (bench/<name>/run.sh sources it): the build folder
# and the programs in it, a scratch folder removed on exit, nginx on loopback, and
# the statistics of the runs.
#
#   here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
#   source "$here/../common.sh"
#   bench_setup NAME "$@"       sets repo, build, patcher, repair_check, measure,
#                               nginx_serve, runs and work (ostravel-bench-NAME-*)

# bench_setup NAME BUILD_DIR: the folders and programs above; the scratch folder, with
# a clean-up on exit that also stops what serve_site started and the process
# $server_pid when a script sets it.
bench_setup() {
  local name="$1"
  [[ -n "${2:-}" ]] || { echo "usage: bench/$name/run.sh BUILD_DIR" >&2; exit 2; }
  repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  build="$(cd "$2" && pwd)"
  patcher="$build/tools/ostravel-patcher/ostravel-patcher"
  repair_check="$build/bench/patch/repair_check_bench"
  measure="$repo/bench/patch/measure.py"
  nginx_serve="$repo/tools/testing/nginx-serve"
  runs="${OSTRAVEL_BENCH_RUNS:-3}"
  work="$(mktemp -d "${TMPDIR:-/tmp}/ostravel-bench-$name-XXXXXX")"
  server_pid=""
  nginx_dir=""
  trap bench_cleanup EXIT
}

bench_cleanup() {
  [[ -n "$nginx_dir" ]] && { "$nginx_serve" stop "$nginx_dir" || true; }
  [[ -n "$server_pid" ]] && { kill "$server_pid" 2>/dev/null || true; }
  rm -rf "$work"
}

# require_built PROGRAM...: stops the script when one of them was not built.
require_built() {
  local tool
  for tool in "$@"; do
    [[ -x "$tool" ]] || { echo "missing $tool (build the release preset first)" >&2; exit 1; }
  done
}

# serve_site: serves $work/site with nginx on loopback and sets port, base_url (the
# site's files/ folder) and manifest_url (its manifest.json).
serve_site() {
  nginx_dir="$work/nginx"
  port="$("$nginx_serve" start "$work/site" "$nginx_dir")"
  base_url="http://127.0.0.1:$port/files/"
  manifest_url="http://127.0.0.1:$port/manifest.json"
}

# fresh_patch [OPTION...]: a quiet patch of $manifest_url into an empty $work/install
# (and no $work/pipe left from the standard tools), measured: prints measure.py's
# "<seconds> <peak KiB>".
fresh_patch() {
  rm -rf "$work/install" "$work/pipe"
  sync
  "$measure" "$patcher" patch --quiet --manifest-url "$manifest_url" \
    --install-dir "$work/install" "$@"
}

# The median and the largest of the numbers on standard input, one a line.
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
max_of() { sort -n | tail -1; }
