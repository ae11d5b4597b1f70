#!/usr/bin/env bash
# Small seed archives for the ZIP reader's fuzz target: one short text in every
# method 7-Zip writes, plus a few of the reader's test archives.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
fixtures="$here/../../../ostravel_patcher_core/zip/tests/fixtures"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/d"
for i in $(seq 1 40); do echo "line $i of a short text, line $i"; done > "$work/d/t.txt"
for method in Deflate Deflate64 BZip2 LZMA LZMA:eos=off XZ; do
  name="seed_$(echo "$method" | tr ':=' '__').zip"
  rm -f "$here/$name"
  (cd "$work" && 7zz a -tzip -mm="$method" "$here/$name" d/ d/t.txt >/dev/null)
done
for fixture in zstd zip64 data_descriptor names encrypted empty; do
  cp "$fixtures/$fixture.zip" "$here/fixture_$fixture.zip"
done
