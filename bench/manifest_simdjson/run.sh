#!/usr/bin/env bash
# One-off comparison, kept in history only: the manifest parse on the core's own JSON
# reader against a prototype on simdjson On-Demand (libsimdjson-dev), on the check
# bench's 100,000-entry manifest. Usage: run.sh <build dir> [extra g++ flags, e.g. -march=native]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$here/../.."
build="$(cd "${1:?usage: run.sh <build dir> [flags]}" && pwd)"
shift
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 - "$work/bench.json" <<'PY'
import random, sys
r = random.Random(42)
head = ('{"manifest_version":1,"game":"Ostravel","channel":"bench","version":"1.0.0",'
        '"generated_at_utc":"2026-12-16T00:00:00Z","base_url":"https://cdn.example/build/",'
        '"entry":"Ostravel.exe","delete_unknown_patch_files":false,"protected_dirs":["saves"],'
        '"file_count":100000,"total_size":0,"files":[')
items = []
for i in range(100000):
    sha = ''.join(r.choice('0123456789abcdef') for _ in range(64))
    items.append(f'{{"type":"","path":"data/d{i % 100}/asset_{i}.pck","size":{r.randrange(8 << 20)},'
                 f'"sha256":"{sha}","display_name":"Asset {i}","executable":false}}')
open(sys.argv[1], 'w').write(head + ','.join(items) + ']}\n')
PY
g++ -std=c++23 -O2 "$@" -I"$root/ostravel_patcher_core/include" "$here/main.cpp" "$here/simd_parse.cpp" \
  "$build/ostravel_patcher_core/libostravel_patcher_core.a" \
  "$build/ostravel_patcher_core/zip/libostravel_zip.a" -lsimdjson -lcurl -lssl -lcrypto -o "$work/compare"
"$work/compare" "$work/bench.json"
