#!/usr/bin/env bash
# Manifest parsing, the normal update check and file hashing, each beside a peer
# tool measured in the same run. Usage: bench/check/run.sh <build dir> [--parse-only]
# (--parse-only: the manifest parse alone, quick and with no files written).
set -euo pipefail

build="${1:?usage: run.sh <build dir>}"
bin="$build/bench/check/ostravel_bench_check"
[[ -x $bin ]] || { echo "error: $bin not built" >&2; exit 1; }
command -v openssl >/dev/null || { echo "error: openssl not found" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/ostravel-bench-check.XXXXXX")"
trap 'rm -rf "$work"' EXIT

echo "update check (data in $work)"
"$bin" "${@:2}" "$work"
