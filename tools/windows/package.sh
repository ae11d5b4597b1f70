#!/usr/bin/env bash
# Writes the Windows download of the command-line tools:
#   package.sh BUILD_DIR OUT_DIR
# BUILD_DIR is a windows-cross build holding ostravel-patcher.exe and ostravel-publish.exe
# (static: they need no DLL beside them); OUT_DIR receives
# ostravel-patcher-<version>-windows-x64.zip with the two programs, LICENSE.txt and
# README.txt (Windows line ends), and the archive's path is printed.
set -euo pipefail

die() { printf 'package.sh: %s\n' "$*" >&2; exit 1; }

(($# == 2)) || die "usage: package.sh BUILD_DIR OUT_DIR"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$1"
out="$(mkdir -p "$2" && cd "$2" && pwd)"
version="$(sed -n 's/^project(ostravel_launcher VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")"
[[ -n "$version" ]] || die "no project version in CMakeLists.txt"

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
name="ostravel-patcher-$version-windows-x64"
mkdir "$stage/$name"
for tool in ostravel-patcher ostravel-publish; do
  exe="$build/tools/$tool/$tool.exe"
  [[ -f "$exe" ]] || die "$exe is missing: build the windows-cross preset first"
  x86_64-w64-mingw32-strip -o "$stage/$name/$tool.exe" "$exe"
done
sed 's/$/\r/' "$ROOT/LICENSE" >"$stage/$name/LICENSE.txt"
sed 's/$/\r/' "$ROOT/tools/windows/README.txt" >"$stage/$name/README.txt"
# Fixed times and order, so that the same programs give the same archive.
find "$stage/$name" -exec touch -d '2000-01-01 00:00:00 UTC' {} +
rm -f "$out/$name.zip"
(cd "$stage" && TZ=UTC zip -q -X -D "$out/$name.zip" "$name/ostravel-patcher.exe" \
  "$name/ostravel-publish.exe" "$name/README.txt" "$name/LICENSE.txt")
printf '%s\n' "$out/$name.zip"
