#!/usr/bin/env bash
# Runs every benchmark (bench/<name>/run.sh) with the build directory as first argument.
set -euo pipefail
BUILD=${1:?build dir}
shift || true
HERE=$(cd "$(dirname "$0")" && pwd)
status=0
for script in "$HERE"/*/run.sh; do
  "$script" "$BUILD" "$@" || status=1
done
exit $status
