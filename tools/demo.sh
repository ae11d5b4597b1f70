#!/usr/bin/env bash
# The demo: publish a generated sample build, serve it from a local nginx, and
# patch, update and repair an install folder with ostravel-patcher; then, when a
# display is available, open the launcher window on the same install folder.
# The sample build is signed with a demo key made on the first run (kept in
# build/demo-key/, never committed), and the patcher and the launcher verify it.
#
# Run through `./dev demo` (which installs what is missing first).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

BUILD="$ROOT/build/release"
PUBLISH="$BUILD/tools/ostravel-publish/ostravel-publish"
PATCHER="$BUILD/tools/ostravel-patcher/ostravel-patcher"
NGINX_SERVE="$ROOT/tools/testing/nginx-serve"
RATE="${OSTRAVEL_DEMO_RATE:-8m}" # per connection, so that progress can be watched

step() { printf '\n\033[1;36m== %s\033[0m\n' "$*"; }
note() { printf '   %s\n' "$*"; }
die() { printf '\033[1;31merror:\033[0m %s\n' "$*" >&2; exit 1; }

WORK="$(mktemp -d "${TMPDIR:-/tmp}/ostravel-demo-XXXXXX")"
SAMPLE="$WORK/sample-build"
WEB="$WORK/web-root"
INSTALL="$WORK/install"
NGINX_STATE="$WORK/nginx"
LOGS="$ROOT/build/demo-logs"
mkdir -p "$WEB" "$INSTALL" "$LOGS"

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  "$NGINX_SERVE" stop "$NGINX_STATE" 2>/dev/null || true
  rm -rf "$WORK"
  exit "$status"
}
trap cleanup EXIT
trap 'printf "\ninterrupted\n" >&2; exit 130' INT TERM

# Runs a build command quietly; on failure names the log and shows its end.
quiet_build() {
  local log="$1"
  shift
  if ! "$@" >"$log" 2>&1; then
    tail -n 25 "$log" >&2
    die "the build failed; the whole log is in $log"
  fi
}

step "Building (release preset)"
quiet_build "$LOGS/build-release.log" bash -c \
  'cmake --preset release && cmake --build --preset release --target ostravel-publish ostravel-patcher'
note "build log: $LOGS/build-release.log"
[[ -x $PUBLISH ]] || die "ostravel-publish was not built"
[[ -x $PATCHER ]] || die "ostravel-patcher was not built"
[[ -x $NGINX_SERVE ]] || die "tools/testing/nginx-serve is missing"

KEY_DIR="$ROOT/build/demo-key"
SIGN_KEY="$KEY_DIR/demo-signing-key.pem"
if [[ ! -s $SIGN_KEY || ! -s $KEY_DIR/demo-public-key.txt ]]; then
  step "Making the demo's signing key"
  rm -rf "$KEY_DIR"
  mkdir -p "$KEY_DIR"
  "$PUBLISH" keygen "$SIGN_KEY" >"$KEY_DIR/demo-public-key.txt"
fi
PUBLIC_KEY="$(cat "$KEY_DIR/demo-public-key.txt")"
note "signing key: $SIGN_KEY (public key $PUBLIC_KEY)"

step "Generating a sample build"
python3 - "$SAMPLE" <<'PY'
import random, sys
from pathlib import Path
root, rng = Path(sys.argv[1]), random.Random(2026)
def put(relative, data):
    path = root / relative
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
words = "ostravel river bridge tram steel mine tower square night rain".split()
for i in range(240):
    text = " ".join(rng.choice(words) for _ in range(rng.randint(20, 4000)))
    put(f"content/zone{i % 8}/script{i:03}.txt", text.encode())
for i in range(6):
    put(f"content/media/clip{i}.bin", rng.randbytes(3_000_000))
put("bin/ostravel-game", rng.randbytes(4_000_000))
put("readme.txt", b"Ostravel test build (demo sample)\n")
for i in range(60):
    put(f"data/textures/tex{i:02}.dds", rng.randbytes(100_000))
put("patches/2026-12-01.pck", rng.randbytes(1_500_000))
put("patches/2026-12-08.pck", rng.randbytes(1_500_000))
PY
note "$(find "$SAMPLE" -type f | wc -l) files, $(du -sh "$SAMPLE" | cut -f1) in $SAMPLE"
note "the data/ folder becomes a ZIP package; patches/*.pck stay plain files"

step "Starting nginx on a free loopback port (rate limit $RATE per connection)"
PORT="$("$NGINX_SERVE" start "$WEB" "$NGINX_STATE" "$RATE")"
BASE_URL="http://127.0.0.1:$PORT/"
MANIFEST_URL="${BASE_URL}manifest.json"
note "serving $WEB at $BASE_URL"

publish() {
  "$PUBLISH" "$SAMPLE" "$WEB" --base-url "$BASE_URL" --build-version "$1" --channel demo \
    --package data --sign-key "$SIGN_KEY" --expires 30 | sed 's/^/   /'
}
patcher() {
  "$PATCHER" "$1" --manifest-url "$MANIFEST_URL" --install-dir "$INSTALL" --public-key "$PUBLIC_KEY"
}
# Shows the first lines of a long listing, a count of the hidden ones, and the last line.
abbreviate() {
  awk -v keep="$1" 'NR <= keep { print; next } { hidden++; last = $0 }
    END { if (hidden > 1) printf "  ... %d more\n", hidden - 1; if (hidden) print last }'
}

step "Publishing version 1.0.0"
publish 1.0.0

step "ostravel-patcher check (empty install folder)"
patcher check | abbreviate 8

step "ostravel-patcher patch"
patcher patch

step "Publishing version 1.0.1: three files changed, one patch file dropped"
python3 - "$SAMPLE" <<'PY'
import sys
from pathlib import Path
root = Path(sys.argv[1])
(root / "readme.txt").write_text("Ostravel test build (demo sample), version 1.0.1\n")
(root / "content/zone3/script003.txt").write_text("tram night rain\n")
(root / "data/textures/tex07.dds").write_bytes(b"\x01" * 50_000)
(root / "patches/2026-12-01.pck").unlink()
PY
publish 1.0.1

step "ostravel-patcher check: only the changes are listed"
patcher check

step "ostravel-patcher patch: a small update, and the dropped patch file is cleaned up"
patcher patch
if [[ ! -e $INSTALL/patches/2026-12-01.pck ]]; then
  note "patches/2026-12-01.pck is gone from the install folder"
fi

step "Corrupting bin/ostravel-game, then ostravel-patcher repair"
printf 'garbage' | dd of="$INSTALL/bin/ostravel-game" bs=1 seek=1000 conv=notrunc status=none
patcher repair
if cmp -s "$SAMPLE/bin/ostravel-game" "$INSTALL/bin/ostravel-game"; then
  note "bin/ostravel-game matches the published build again"
fi

step "Tampering with the served manifest: the signature no longer matches"
cp "$WEB/manifest.json" "$WORK/manifest.json.good"
sed -i 's/"version": "1.0.1"/"version": "6.6.6"/' "$WEB/manifest.json"
if patcher check 2>&1 | sed 's/^/   /'; then
  die "the tampered manifest was accepted"
fi
mv "$WORK/manifest.json.good" "$WEB/manifest.json"

LAUNCHER_DIR="$ROOT/build/demo-launcher"
if [[ -n ${DISPLAY:-} && -x $BUILD/launcher/host/ostravel-launcher ]]; then
  step "Building the launcher with the demo's manifest URL and public key (the first time takes a few minutes)"
  quiet_build "$LOGS/build-launcher.log" bash -c "
    cmake -S '$ROOT' -B '$LAUNCHER_DIR' -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DOSTRAVEL_LINUX_MANIFEST_URL='$MANIFEST_URL' -DOSTRAVEL_MANIFEST_PUBLIC_KEYS='$PUBLIC_KEY' \
      -DOSTRAVEL_BUILD_TESTS=OFF \
      -DOSTRAVEL_BUILD_BENCH=OFF -DOSTRAVEL_BUILD_FUZZ=OFF &&
    cmake --build '$LAUNCHER_DIR' --target ostravel-launcher"
  step "Opening the launcher window on $INSTALL (close it to end the demo)"
  OSTRAVEL_LAUNCHER_BASE_DIR="$INSTALL" "$LAUNCHER_DIR/launcher/host/ostravel-launcher" || true
else
  step "Done"
  note "with a display (\$DISPLAY) and the launcher built, the demo also opens its window here"
fi
