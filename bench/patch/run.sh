#!/usr/bin/env bash
# The patch run against the standard tools doing the same work one after the other:
# a fresh install of a 1 GiB build from nginx on loopback, then a repair check.
#
#   bench/patch/run.sh BUILD_DIR
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../common.sh"
bench_setup patch "$@"
require_built "$patcher" "$repair_check"
for tool in curl openssl bsdtar sha256sum nginx python3; do
  command -v "$tool" >/dev/null || [[ -x "/usr/sbin/$tool" ]] ||
    { echo "missing $tool" >&2; exit 1; }
done

mkdir -p "$work/site"
serve_site
echo "writing the build..."
python3 "$here/make_build.py" "$work/site" "$base_url"
# Served from the page cache in every run.
cat "$work"/site/files/*/* "$work"/site/files/assets/*/* >/dev/null 2>&1 || true

# The pipeline's inputs: one curl configuration with every URL, the plain files to
# hash, and the package to extract.
python3 - "$work" "$base_url" <<'PY'
import json, os, sys
work, base_url = sys.argv[1], sys.argv[2]
with open(os.path.join(work, "site", "manifest.json")) as f:
    files = json.load(f)["files"]
with open(os.path.join(work, "curl.conf"), "w") as conf, \
     open(os.path.join(work, "plain.list"), "wb") as plain:
    for entry in files:
        path = entry["path"]
        conf.write(f'url = "{base_url}{path}"\noutput = "{work}/pipe/{path}"\n')
        if entry.get("type") != "zip_extract":
            plain.write(path.encode() + b"\0")
PY

patch_times=() pipe_times=() patch_rss=()
for ((i = 1; i <= runs; i++)); do
  read -r t rss < <(fresh_patch)
  patch_times+=("$t") patch_rss+=("$rss")

  sync
  read -r t _ < <("$here/measure.py" bash -c '
    set -e
    work="$1"
    curl --silent --show-error --fail --create-dirs -K "$work/curl.conf"
    (cd "$work/pipe" && xargs -0 openssl dgst -sha256 <"$work/plain.list" >/dev/null &&
      openssl dgst -sha256 packages/maps.zip >/dev/null)
    mkdir -p "$work/pipe/maps_content"
    bsdtar -xf "$work/pipe/packages/maps.zip" -C "$work/pipe/maps_content"
  ' pipeline "$work")
  pipe_times+=("$t")
done
rm -rf "$work/pipe"

check_times=() openssl_times=() sha256sum_times=() check_rss=()
for ((i = 1; i <= runs; i++)); do
  read -r t rss < <("$here/measure.py" "$repair_check" "$manifest_url" "$work/install")
  check_times+=("$t") check_rss+=("$rss")
  read -r t _ < <("$here/measure.py" bash -c \
    'cd "$1" && xargs -0 openssl dgst -sha256 <"$2"' hash "$work/install" "$work/plain.list")
  openssl_times+=("$t")
  read -r t _ < <("$here/measure.py" bash -c \
    'cd "$1" && xargs -0 sha256sum <"$2"' hash "$work/install" "$work/plain.list")
  sha256sum_times+=("$t")
done

total_bytes="$(du -sb "$work/site/files" | cut -f1)"
entries="$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["files"]))' \
  "$work/site/manifest.json")"
patch_t="$(printf '%s\n' "${patch_times[@]}" | median)"
pipe_t="$(printf '%s\n' "${pipe_times[@]}" | median)"
check_t="$(printf '%s\n' "${check_times[@]}" | median)"
openssl_t="$(printf '%s\n' "${openssl_times[@]}" | median)"
sha256sum_t="$(printf '%s\n' "${sha256sum_times[@]}" | median)"
patch_peak="$(printf '%s\n' "${patch_rss[@]}" | max_of)"
check_peak="$(printf '%s\n' "${check_rss[@]}" | max_of)"

awk -v bytes="$total_bytes" -v entries="$entries" -v runs="$runs" \
  -v patch="$patch_t" -v pipe="$pipe_t" -v check="$check_t" -v openssl="$openssl_t" \
  -v sha="$sha256sum_t" -v patch_peak="$patch_peak" -v check_peak="$check_peak" 'BEGIN {
  printf "build: %.2f GiB in %d entries (one ZIP package); medians of %d runs\n", bytes / 2^30, entries, runs
  printf "fresh install from nginx on loopback\n"
  printf "  ostravel-patcher patch              %7.2f s\n", patch
  printf "  curl -K, openssl dgst, bsdtar -x    %7.2f s\n", pipe
  printf "  ratio patch / pipeline              %7.2f   (target <= 1.00)\n", patch / pipe
  printf "repair check of the installed build\n"
  printf "  repair check                        %7.2f s\n", check
  printf "  openssl dgst -sha256                %7.2f s\n", openssl
  printf "  sha256sum (reference)               %7.2f s\n", sha
  printf "  ratio repair check / openssl        %7.2f   (target <= 1.10)\n", check / openssl
  printf "peak memory (ru_maxrss)\n"
  printf "  patch                               %7.1f MiB (target < 64)\n", patch_peak / 1024
  printf "  repair check                        %7.1f MiB\n", check_peak / 1024
}'
