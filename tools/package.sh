#!/usr/bin/env bash
# Builds the Linux package: tools/package.sh BUILD_DIR MANIFEST_URL [cmake options...]
# Configures BUILD_DIR as the package is built (xdg base directory, the system's trust
# store, no tests, benchmarks or fuzz targets), builds it and runs CPack; prints the path
# of the .deb.
set -euo pipefail

[[ $# -ge 2 ]] || { echo "usage: $0 BUILD_DIR MANIFEST_URL [cmake options...]" >&2; exit 2; }
build="$(realpath -m "$1")"
url="$2"
shift 2
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

mkdir -p "$build"
log="$build/package.log"
# The output goes to the log; on a failure its end goes to standard error.
quietly() { "$@" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; exit 1; }; }
: >"$log"
# Debian's hardening flags, all of them (full RELRO: the linker resolves every symbol at
# start and makes the table read-only); no -Werror, since a distribution build must not
# stop at a compiler's new (or false) warning.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
flags=()
if command -v dpkg-buildflags >/dev/null; then
  flags=(-DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
         -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
         -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)")
fi
quietly cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  "${flags[@]}" -DOSTRAVEL_WERROR=OFF -DOSTRAVEL_PACKAGE=ON -DOSTRAVEL_BASE_DIR=xdg \
  -DOSTRAVEL_TRUST_STORE=system -DOSTRAVEL_LINUX_MANIFEST_URL="$url" \
  -DOSTRAVEL_BUILD_TESTS=OFF -DOSTRAVEL_BUILD_BENCH=OFF -DOSTRAVEL_BUILD_FUZZ=OFF "$@"
quietly cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"
rm -f "$build"/*.deb
(cd "$build" && quietly cpack -G DEB)
ls "$build"/*.deb
