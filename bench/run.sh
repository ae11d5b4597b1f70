#!/usr/bin/env bash
# Runs every benchmark: bench/<name>/run.sh, each given the build folder.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:?usage: bench/run.sh <build folder>}"
shift
for script in "$here"/*/run.sh; do
  [[ -x "$script" ]] || continue
  printf '\n== %s\n' "$(basename "$(dirname "$script")")"
  "$script" "$build" "$@"
done
