#!/usr/bin/env bash
# The Linux package as a packager and a player meet it: configure refuses the
# placeholder manifest URL, the .deb passes lintian, and its installed files (unpacked
# with dpkg -x into a throwaway root) run and validate.
# Usage: package_test.sh SOURCE_DIR WORK_DIR. Exit 77 (skipped) without the tools.
set -euo pipefail

source_dir="$1"
work="$2"
for tool in cmake cpack dpkg-deb dpkg-shlibdeps lintian scdoc desktop-file-validate appstreamcli man; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
rm -rf "$work"
mkdir -p "$work"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A package is never built with the placeholder URL.
if cmake -S "$source_dir" -B "$work/placeholder" -G Ninja -DOSTRAVEL_PACKAGE=ON \
    -DOSTRAVEL_BUILD_TESTS=OFF -DOSTRAVEL_BUILD_BENCH=OFF -DOSTRAVEL_BUILD_FUZZ=OFF \
    >"$work/placeholder.log" 2>&1; then
  fail "configure accepted the placeholder manifest URL for a package"
elif ! grep -q "OSTRAVEL_LINUX_MANIFEST_URL is the placeholder" "$work/placeholder.log"; then
  cat "$work/placeholder.log" >&2
  fail "configure failed without naming the placeholder URL"
fi

deb="$("$source_dir/tools/package.sh" "$work/build" "https://127.0.0.1/ostravel/linux/manifest.json")"
echo "package: $deb"

[[ "$(dpkg-deb -f "$deb" Section)" == games ]] || fail "section is not games"
depends="$(dpkg-deb -f "$deb" Depends)"
[[ "$depends" == *libc6* && "$depends" == *libwebkit2gtk-4.1* ]] ||
  fail "dependencies do not come from the shared libraries: $depends"
lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian reports errors"

root="$work/root"
dpkg -x "$deb" "$root"
for program in ostravel-launcher ostravel-patcher ostravel-publish; do
  exe="$root/usr/bin/$program"
  version="$("$exe" --version)" || fail "$program --version failed"
  [[ "$version" == "$program 0.1.0" ]] || fail "$program --version printed '$version'"
  file -b "$exe" | grep -q ", stripped" || fail "$program is not stripped"
  page="$root/usr/share/man/man1/$program.1.gz"
  warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)" ||
    fail "man -l $program.1.gz failed"
  [[ -z "$warnings" ]] || fail "man -l $program.1.gz warns: $warnings"
done
desktop-file-validate "$root/usr/share/applications/com.ostravel.launcher.desktop" ||
  fail "desktop-file-validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/com.ostravel.launcher.metainfo.xml" ||
  fail "appstreamcli validate"
[[ -f "$root/usr/share/icons/hicolor/256x256/apps/com.ostravel.launcher.png" ]] ||
  fail "the hicolor icons are missing"
grep -q "^License: Expat" "$root/usr/share/doc/ostravel-launcher/copyright" ||
  fail "the copyright file does not name the licence"

((failures == 0)) || { echo "$failures check(s) failed" >&2; exit 1; }
echo "the package installs cleanly"
