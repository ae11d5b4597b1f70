#!/usr/bin/env python3
"""Writes the benchmark's build: a few large files, about 2,000 small ones and one
ZIP package, about 1 GiB in all, then its manifest for BASE_URL.

    make_build.py SITE_DIR BASE_URL
"""
import hashlib
import io
import json
import os
import random
import sys
import zipfile

site, base_url = sys.argv[1], sys.argv[2]
root = os.path.join(site, "files")
rng = random.Random(20261216)
MiB = 1024 * 1024
WORDS = [b"ostravel", b"patch", b"level", b"texture", b"voice", b"map", b"shader", b"\n"]


POOL = b" ".join(rng.choice(WORDS) for _ in range(800_000))  # about 5 MiB of text


def text(n):
    start = rng.randrange(0, len(POOL) - n)
    return POOL[start:start + n]


def put(path, data):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data)


for i in range(3):
    put(f"data/archive_{i}.pck", rng.randbytes(200 * MiB))
for i in range(2000):
    size = rng.randint(4 * 1024, 196 * 1024)
    data = rng.randbytes(size) if i % 3 else text(size)
    put(f"assets/{i // 100:02}/asset_{i:04}.bin", data)

buffer = io.BytesIO()
with zipfile.ZipFile(buffer, "w") as archive:
    for i in range(100):
        archive.writestr(f"maps/stored_{i:03}.dat", rng.randbytes(1 * MiB),
                         compress_type=zipfile.ZIP_STORED)
    for i in range(100):
        archive.writestr(f"maps/text_{i:03}.txt", text(1 * MiB),
                         compress_type=zipfile.ZIP_DEFLATED)
put("packages/maps.zip", buffer.getvalue())

files = []
for folder, _, names in sorted(os.walk(root)):
    for name in sorted(names):
        full = os.path.join(folder, name)
        path = os.path.relpath(full, root).replace(os.sep, "/")
        with open(full, "rb") as f:
            data = f.read()
        entry = {"path": path, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
        if path == "packages/maps.zip":
            entry.update(type="zip_extract", extract_to="maps_content",
                         install_marker="maps_content/.installed", delete_after_extract=False)
        files.append(entry)
with open(os.path.join(site, "manifest.json"), "w") as f:
    json.dump({"version": "bench", "channel": "bench", "base_url": base_url, "files": files}, f)
