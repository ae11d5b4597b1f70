#!/usr/bin/env bash
# The Windows download as an admin gets it: package.sh's archive holds exactly the two
# programs, LICENSE.txt and README.txt; the programs import only DLLs that every
# Windows has; and the unpacked ostravel-patcher.exe runs (under wine64) and tells
# its version.
#   package_test.sh BUILD_DIR WINE_RUN WINE_PREFIX
set -euo pipefail

build="$1" wine_run="$2" prefix="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }

archive="$("$here/package.sh" "$build" "$work/out")"
version="$(sed -n 's/^project(ostravel_launcher VERSION \([0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")"
name="ostravel-patcher-$version-windows-x64"
[[ "$(basename "$archive")" == "$name.zip" ]] || fail "archive named $(basename "$archive")"

listing="$(unzip -Z1 "$archive" | sort)"
expected="$(printf '%s\n' "$name/LICENSE.txt" "$name/README.txt" "$name/ostravel-patcher.exe" \
  "$name/ostravel-publish.exe" | sort)"
[[ "$listing" == "$expected" ]] || fail "the archive holds: $listing"

unzip -q "$archive" -d "$work/unpacked"
# The DLLs of Windows itself: anything else would have to be shipped beside the programs.
system_dlls='^(advapi32|bcrypt|crypt32|kernel32|msvcrt|ole32|shell32|user32|ws2_32)\.dll$'
for exe in "$work/unpacked/$name"/*.exe; do
  while read -r dll; do
    [[ "${dll,,}" =~ $system_dlls ]] || fail "$(basename "$exe") needs $dll"
  done < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
done
grep -q $'\r$' "$work/unpacked/$name/README.txt" || fail "README.txt has no Windows line ends"

said="$("$wine_run" "$prefix" "$work/unpacked/$name/ostravel-patcher.exe" --version | tr -d '\r')"
[[ "$said" == "ostravel-patcher $version" ]] || fail "--version said: $said"
echo "ok: $name.zip"
