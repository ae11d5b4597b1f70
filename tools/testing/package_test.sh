#!/usr/bin/env bash
# The Linux package as a packager and a player meet it: configure refuses the
# placeholder manifest URL, the .deb passes lintian, and its installed files (unpacked
# with dpkg -x into a throwaway root) run and validate.
# Usage: package_test.sh SOURCE_DIR WORK_DIR. Exit 77 (skipped) without the tools.
set -euo pipefail

source_dir="$1"
work="$2"
for tool in cmake cpack dpkg-deb dpkg-shlibdeps lintian scdoc desktop-file-validate appstreamcli man \
    openssl python3 readelf systemd-analyze zsh fish; do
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
[[ "$depends" == *ca-certificates* ]] || fail "the trust store is no dependency: $depends"
# Every tag, down to the pedantic and experimental ones: none but the overrides, each
# explained in cmake/lintian-overrides.
tags="$(lintian --display-info --pedantic --display-experimental --tag-display-limit 0 "$deb" 2>&1 |
  grep -E '^[EWIPX]: ' || true)"
[[ -z "$tags" ]] || fail "lintian reports tags:"$'\n'"$tags"

root="$work/root"
dpkg -x "$deb" "$root"
for program in ostravel-launcher ostravel-patcher ostravel-publish; do
  exe="$root/usr/bin/$program"
  version="$("$exe" --version)" || fail "$program --version failed"
  [[ "$version" == "$program 0.1.0" ]] || fail "$program --version printed '$version'"
  file -b "$exe" | grep -q ", stripped" || fail "$program is not stripped"
  readelf -d "$exe" | grep -qE "BIND_NOW|FLAGS_1.*NOW" || fail "$program is not linked with -z now"
  readelf -lW "$exe" | grep -q GNU_RELRO || fail "$program has no RELRO segment"
  ! readelf -SW "$exe" | grep -q "\.comment" || fail "$program keeps its .comment section"
  page="$root/usr/share/man/man1/$program.1.gz"
  warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)" ||
    fail "man -l $program.1.gz failed"
  [[ -z "$warnings" ]] || fail "man -l $program.1.gz warns: $warnings"
done
desktop-file-validate "$root/usr/share/applications/com.ostravel.launcher.desktop" ||
  fail "desktop-file-validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/com.ostravel.launcher.metainfo.xml" ||
  fail "appstreamcli validate"
for size in 16x16 32x32 48x48 64x64 128x128 256x256; do
  icon="$root/usr/share/icons/hicolor/$size/apps/com.ostravel.launcher.png"
  [[ "$(file -b "$icon" 2>/dev/null)" == "PNG image data, ${size/x/ x }"* ]] ||
    fail "the $size icon is missing or of another size"
done
python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' \
  "$root/usr/share/icons/hicolor/scalable/apps/com.ostravel.launcher.svg" ||
  fail "the scalable icon is missing or no XML"
grep -q "^Keywords=" "$root/usr/share/applications/com.ostravel.launcher.desktop" ||
  fail "the desktop entry has no Keywords"
grep -q "<screenshot " "$root/usr/share/metainfo/com.ostravel.launcher.metainfo.xml" ||
  fail "the AppStream data has no screenshot"

# The launcher's --help needs no display.
help="$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/ostravel-launcher" --help 2>&1)" ||
  fail "ostravel-launcher --help failed: $help"
[[ "$help" == *Usage* || "$help" == *usage* ]] || fail "ostravel-launcher --help printed: $help"

# Trust: the system's store as OpenSSL finds it (SSL_CERT_FILE here), no roots of its own.
# openssl s_server -www answers any request with an HTML page, which is no manifest: TLS
# went through when the error is about the manifest's JSON.
! grep -q "BEGIN CERTIFICATE" "$root/usr/bin/ostravel-patcher" ||
  fail "ostravel-patcher carries roots of its own"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/tls.key" -out "$work/tls.pem" 2>/dev/null
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
openssl s_server -quiet -www -accept "127.0.0.1:$port" -cert "$work/tls.pem" -key "$work/tls.key" \
  </dev/null >/dev/null 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
check_tls() {
  env "$@" "$root/usr/bin/ostravel-patcher" check --install-dir "$work/game" \
    --manifest-url "https://127.0.0.1:$port/manifest.json" 2>&1 | grep "^error:" || true
}
until python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])))' \
    "$port" 2>/dev/null; do
  kill -0 "$server" 2>/dev/null || { fail "openssl s_server did not start"; break; }
  sleep 0.1
done
[[ "$(check_tls SSL_CERT_FILE="$work/tls.pem" SSL_CERT_DIR=/nonexistent)" == "error: Manifest JSON was invalid" ]] ||
  fail "SSL_CERT_FILE does not name the trust store"
[[ "$(check_tls SSL_CERT_DIR=/nonexistent)" == "error: Failed to request manifest: https://127.0.0.1:$port/manifest.json" ]] ||
  fail "a certificate outside the trust store is trusted"
kill "$server" 2>/dev/null || true

# Shell completions where each shell looks, as the programs print them.
for program in ostravel-patcher ostravel-publish; do
  for place in "bash bash-completion/completions/$program" "zsh zsh/vendor-completions/_$program" \
      "fish fish/vendor_completions.d/$program.fish"; do
    shell="${place%% *}"
    file="$root/usr/share/${place#* }"
    cmp -s "$file" <("$root/usr/bin/$program" --completion "$shell") ||
      fail "$file is missing or not what $program --completion $shell prints"
    "$shell" -n "$file" || fail "$file does not parse in $shell"
  done
done

# The systemd example, verified against the unpacked programs and manual pages.
examples="$root/usr/share/doc/ostravel-launcher/examples"
mkdir -p "$work/units"
for unit in ostravel-update.service ostravel-update.timer; do
  [[ -f "$examples/$unit" ]] || fail "$unit is not in the examples"
  sed "s|/usr/bin/|$root/usr/bin/|g" "$examples/$unit" >"$work/units/$unit"
done
(cd "$work/units" && MANPATH="$root/usr/share/man" SYSTEMD_LOG_LEVEL=warning \
  systemd-analyze verify ./ostravel-update.service ./ostravel-update.timer) ||
  fail "systemd-analyze verify finds fault with the service example"
grep -q "^License: Expat" "$root/usr/share/doc/ostravel-launcher/copyright" ||
  fail "the copyright file does not name the licence"

((failures == 0)) || { echo "$failures check(s) failed" >&2; exit 1; }
echo "the package installs cleanly"
