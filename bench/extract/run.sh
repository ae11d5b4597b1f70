#!/usr/bin/env bash
# Package extraction against unzip and bsdtar on about 500 MB of game-like content,
# as a Deflate archive and as a Zstandard one: wall time and CPU time (user +
# system; steadier on a busy machine), medians of 3 runs, and peak memory (maximum
# resident set) of each, with our times as ratios of the faster peer's.
# usage: bench/extract/run.sh <build folder>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:?usage: run.sh <build folder>}" && pwd)"
bench="$build/bench/extract/ostravel_extract_bench"
data="$build/bench-extract"
runs=3

[[ -x "$bench" ]] || { echo "missing $bench (build the release preset first)" >&2; exit 1; }
if [[ ! -f "$data/zstd.zip" ]]; then
  echo "generating the content and its archives in $data (once)..."
  rm -rf "$data"
  mkdir -p "$data"
  python3 "$here/make_content.py" "$data"
fi
out="$data/out"

# measure <command...>: prints "<wall s> <cpu s> <peak KiB>", or "fail" when the tool fails.
measure() {
  rm -rf "$out"
  mkdir -p "$out"
  sync # every tool starts without the previous run's dirty pages to write back
  if /usr/bin/time -f "%e %U %S %M" -o "$data/time.txt" "$@" >/dev/null 2>"$data/stderr.txt"; then
    awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$data/time.txt"
  else
    echo "fail"
  fi
}

source "$here/../common.sh" # median

for archive in deflate.zip zstd.zip; do
  zip="$data/$archive"
  files=$(find "$data/content" -type f | wc -l)
  printf '\n%s: %d MiB archive, %d MiB in %d files\n' "$archive" \
    $(( $(stat -c %s "$zip") >> 20 )) $(( $(du -sb "$data/content" | cut -f1) >> 20 )) "$files"

  # Check once that the extracted tree is exactly the content.
  measure "$bench" "$zip" "$out" >/dev/null
  if ! diff -rq "$data/content" "$out/content" >/dev/null; then
    echo "ostravel extracted something different from the content" >&2
    exit 1
  fi

  declare -A times=() cpus=() peaks=()
  for ((i = 0; i < runs; i++)); do
    for tool in ostravel unzip bsdtar; do
      case $tool in
        ostravel) result=$(measure "$bench" "$zip" "$out") ;;
        unzip) result=$(measure unzip -q -o "$zip" -d "$out") ;;
        bsdtar) result=$(measure bsdtar -xf "$zip" -C "$out") ;;
      esac
      if [[ $result == fail ]]; then
        times[$tool]="fail"
        continue
      fi
      [[ ${times[$tool]:-} == fail ]] && continue
      read -r wall cpu peak <<<"$result"
      times[$tool]+="$wall "
      cpus[$tool]+="$cpu "
      (( peak > ${peaks[$tool]:-0} )) && peaks[$tool]=$peak
    done
  done

  printf '  %-9s %9s %9s %10s\n' tool "wall s" "CPU s" "peak MiB"
  best_peer=""
  declare -A medians=() cpu_medians=()
  for tool in ostravel unzip bsdtar; do
    if [[ ${times[$tool]} == fail ]]; then
      printf '  %-9s %9s %9s %10s\n' "$tool" "cannot" "-" "-"
      continue
    fi
    medians[$tool]=$(tr ' ' '\n' <<<"${times[$tool]}" | grep . | median)
    cpu_medians[$tool]=$(tr ' ' '\n' <<<"${cpus[$tool]}" | grep . | median)
    printf '  %-9s %9s %9s %10s\n' "$tool" "${medians[$tool]}" "${cpu_medians[$tool]}" \
      "$(awk -v k="${peaks[$tool]}" 'BEGIN { printf "%.1f", k / 1024 }')"
    if [[ $tool != ostravel ]]; then
      if [[ -z $best_peer ]] || awk -v a="${medians[$tool]}" -v b="${medians[$best_peer]}" 'BEGIN { exit !(a < b) }'; then
        best_peer=$tool
      fi
    fi
  done
  if [[ -n $best_peer ]]; then
    awk -v a="${medians[ostravel]}" -v b="${medians[$best_peer]}" -v p="$best_peer" \
      -v c="${cpu_medians[ostravel]}" -v d="${cpu_medians[$best_peer]}" \
      'BEGIN { printf "  ostravel / %s (the faster peer): %.2fx the wall time, %.2fx the CPU time\n", p, a / b, c / d }'
  else
    echo "  no peer tool extracts this archive"
  fi
  unset times cpus peaks medians cpu_medians
done
rm -rf "$out"
