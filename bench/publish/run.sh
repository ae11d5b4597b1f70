#!/usr/bin/env bash
# Publishing speed: ostravel-publish against the standard tools doing the same
# work in the same run (copy and hash every file, ZIP the package folder).
#
#   bench/publish/run.sh BUILD_FOLDER   (the CMake build folder, e.g. build/release)
set -euo pipefail
build="${1:?usage: bench/publish/run.sh <build folder>}"
publish="$build/tools/ostravel-publish/ostravel-publish"
[[ -x $publish ]] || { echo "ostravel-publish is not built in $build" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/ostravel-bench-publish-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# A build of about 240 MB: 1,200 plain files (half text, half random bytes) and a
# 600-file package folder of the same mix.
python3 - "$work/game" <<'PY'
import random, sys
from pathlib import Path
root, rng = Path(sys.argv[1]), random.Random(7)
words = [b"ostravel", b"river", b"bridge", b"tram", b"steel", b"mine", b"tower", b"night"]
def put(relative, size, text):
    path = root / relative
    path.parent.mkdir(parents=True, exist_ok=True)
    if text:
        data = b" ".join(rng.choice(words) for _ in range(size // 6))[:size]
    else:
        data = rng.randbytes(size)
    path.write_bytes(data)
for i in range(1200):
    put(f"content/d{i % 20}/f{i}.bin", rng.randint(1_000, 300_000), i % 2 == 0)
for i in range(600):
    put(f"data/d{i % 10}/f{i}.bin", rng.randint(1_000, 300_000), i % 2 == 0)
PY
size="$(du -sm "$work/game" | cut -f1)"
echo "sample build: $(find "$work/game" -type f | wc -l) files, ${size} MiB"

calc() { awk "BEGIN { printf \"%.4f\", $1 }"; }
seconds() { # runs the command, prints its wall time in seconds
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  calc "$end - $start"
}
sync

ours_deflate=$(seconds "$publish" "$work/game" "$work/out1" --base-url http://127.0.0.1/ --package data)
ours_store=$(seconds "$publish" "$work/game" "$work/out2" --base-url http://127.0.0.1/ --package data \
  --zip-method store)
peer_copy_hash=$(seconds bash -c "cp -r '$work/game' '$work/copy' && find '$work/copy' -type f -print0 |
  xargs -0 openssl dgst -sha256 >/dev/null")
peer_zip=$(seconds bash -c "cd '$work/game' && zip -qr -6 '$work/peer.zip' data")
peer_7z=$(seconds bash -c "cd '$work/game' && 7zz a -tzip -mx=5 -mmt=on '$work/peer7.zip' data")
peer_store=$(seconds bash -c "cd '$work/game' && zip -qr -0 '$work/peer0.zip' data")
peer_total=$(calc "$peer_copy_hash + $peer_zip")
peer_total_7z=$(calc "$peer_copy_hash + $peer_7z")
peer_total_store=$(calc "$peer_copy_hash + $peer_store")

printf '%-52s %8s\n' "job" "seconds"
printf '%-52s %8.2f\n' "ostravel-publish (Deflate package)" "$ours_deflate"
printf '%-52s %8.2f\n' "cp -r + openssl sha256 + zip -6 (one core)" "$peer_total"
printf '%-52s %8.2f\n' "cp -r + openssl sha256 + 7zz -tzip -mx=5 -mmt" "$peer_total_7z"
printf '%-52s %8.2f\n' "ostravel-publish (stored package)" "$ours_store"
printf '%-52s %8.2f\n' "cp -r + openssl sha256 + zip -0" "$peer_total_store"
printf 'ratio Deflate vs cp+openssl+zip: %.2fx, vs cp+openssl+7zz: %.2fx; stored vs cp+openssl+zip -0: %.2fx\n' \
  "$(calc "$peer_total / $ours_deflate")" "$(calc "$peer_total_7z / $ours_deflate")" \
  "$(calc "$peer_total_store / $ours_store")"
printf 'package sizes: ours %s bytes, zip -6 %s bytes, 7zz %s bytes\n' \
  "$(stat -c %s "$work/out1/data.zip")" "$(stat -c %s "$work/peer.zip")" "$(stat -c %s "$work/peer7.zip")"
