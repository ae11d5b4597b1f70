#!/usr/bin/env bash
# Runs every benchmark (bench/<name>/run.sh), each given the build folder.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:?usage: bench/run.sh <build folder> [benchmark...]}"
shift
names=("$@")
if ((${#names[@]} == 0)); then
  for script in "$here"/*/run.sh; do names+=("$(basename "$(dirname "$script")")"); done
fi
status=0
for name in "${names[@]}"; do
  printf '\n== %s\n' "$name"
  "$here/$name/run.sh" "$build" || status=1
done
exit $status
