#!/usr/bin/env bash
# Runs every benchmark: bench/<name>/run.sh <build dir>. Usage: bench/run.sh <build dir>
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:?usage: run.sh <build dir>}"
status=0
for script in "$here"/*/run.sh; do
  [[ -x $script ]] || continue
  "$script" "$build" || status=1
done
exit "$status"
