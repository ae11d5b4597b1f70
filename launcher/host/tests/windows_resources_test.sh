#!/usr/bin/env bash
# Compiles the Windows resources with windres and checks what they hold: the icon
# group 32512 with seven images, the version block and the application manifest.
#   windows_resources_test.sh HOST_DIR WORK_DIR
# Exit 77 (skipped) when windres or the icon is missing.
set -euo pipefail
host_dir="$1"
work="$2"
windres="${WINDRES:-x86_64-w64-mingw32-windres}"

if ! command -v "$windres" >/dev/null; then
  echo "SKIP: $windres is not installed (apt-get install binutils-mingw-w64-x86-64)"
  exit 77
fi
if [[ ! -f "$host_dir/icons/icon.ico" ]]; then
  echo "SKIP: $host_dir/icons/icon.ico is missing"
  exit 77
fi

# windres preprocesses with the MinGW compiler when there is one, else with cpp.
preprocess=()
if ! command -v x86_64-w64-mingw32-gcc >/dev/null; then
  preprocess=(--preprocessor=cpp --preprocessor-arg=-E --preprocessor-arg=-xc
              --preprocessor-arg=-DRC_INVOKED)
fi

mkdir -p "$work"
cd "$host_dir/windows"
"$windres" "${preprocess[@]}" -i ostravel-launcher.rc -O coff -o "$work/resources.o"
"$windres" "${preprocess[@]}" -i ostravel-launcher.rc -O res -o "$work/resources.res"
"$windres" -i "$work/resources.res" -O rc -o "$work/resources.dump.rc"
dump="$work/resources.dump.rc"

failures=0
expect() {
  local what="$1" pattern="$2" count="${3:-}"
  local found
  found="$(grep -cE -- "$pattern" "$dump" || true)"
  if [[ -n "$count" && "$found" != "$count" ]] || [[ -z "$count" && "$found" == 0 ]]; then
    echo "FAIL: $what: expected ${count:-at least one} line(s) matching '$pattern', found $found"
    failures=$((failures + 1))
  fi
}
expect "icon group 32512" '^32512 14 /\* RT_GROUP_ICON \*/' 1
expect "seven icon images" '^[0-9]+ 3 /\* RT_ICON \*/' 7
expect "application manifest" '^1 24 /\* RT_MANIFEST \*/' 1
expect "version resource" '^1 VERSIONINFO' 1
expect "file version" 'FILEVERSION 0, 1, 0, 0' 1
expect "product version" 'PRODUCTVERSION 0, 1, 0, 0' 1
expect "application file type" 'FILETYPE 0x1' 1
expect "neutral Unicode string table" 'BLOCK "000004b0"' 1
expect "file description" 'VALUE "FileDescription", "Ostravel Launcher"' 1
expect "file version text" 'VALUE "FileVersion", "0.1.0"' 1
expect "product name" 'VALUE "ProductName", "Ostravel Launcher"' 1
expect "product version text" 'VALUE "ProductVersion", "0.1.0"' 1
expect "company name" 'VALUE "CompanyName", ' 1
expect "translation" 'VALUE "Translation", 0x0, 1200' 1
# 256 (written 0), 128, 64, 48, 32, 24 and 16 pixels square, 32 bits each.
for size in 000 200 100 060 040 030 020; do
  expect "a ${size} icon of 32 bits" "\"\\\\${size}\\\\${size}\\\\000\\\\000\", 1, 32," 1
done
# The manifest's dependency on the common controls, version 6, and long paths.
for fragment in 'Microsoft.Windows.Common-Controls' 'version="6.0.0.0"' \
                'publicKeyToken="6595b64144ccf1df"' 'processorArchitecture="\*"' 'language="\*"' \
                '<ws2:longPathAware>true</ws2:longPathAware>'; do
  grep -q -- "$fragment" ostravel-launcher.exe.manifest ||
    { echo "FAIL: manifest lacks $fragment"; failures=$((failures + 1)); }
done
if ((failures)); then
  echo "--- decoded resources ---"
  grep -vE '^\s+0x' "$dump" | head -80
  echo "0 passed, $failures failed"
  exit 1
fi
echo "windows resources: all checks passed"
