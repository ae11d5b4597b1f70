#!/usr/bin/env python3
"""Writes about 500 MB of game-like content into a folder, and its two archives.

usage: make_content.py <folder>   (creates <folder>/content, deflate.zip, zstd.zip)

The content: 3,000 small files (scripts, configs, sprites; 1-64 KiB), 40 medium
ones (1-4 MiB) and 3 large ones (about 100 MiB), mixing text, low-entropy
"texture" bytes and incompressible "audio" bytes. deflate.zip comes from Info-ZIP
zip at its default level; zstd.zip is built here, each file compressed by the
zstd tool at level 3 (no tool here writes Zstandard into a ZIP).
"""
import os
import random
import struct
import subprocess
import sys
import zlib

rnd = random.Random(500)
POOL = 16 << 20


def make_pools():
    noise = os.urandom(POOL)
    # 16 distinct byte values: about 4 bits of entropy per byte.
    texture = noise.translate(bytes((b & 0x0F) * 3 for b in range(256)))
    words = [b"player", b"quest", b"level", b"damage", b"spawn", b"=", b"true", b"false",
             b"0.5", b"12", b"texture", b"sound", b"\n", b"    ", b"{", b"}", b"item"]
    text = bytearray()
    while len(text) < POOL:
        text += b" ".join(rnd.choice(words) for _ in range(64)) + b"\n"
    return {"noise": noise, "texture": texture, "text": bytes(text[:POOL])}


def content(pools, size, mix):
    out = bytearray()
    while len(out) < size:
        kind = rnd.choices(list(mix), weights=list(mix.values()))[0]
        n = min(size - len(out), rnd.randint(4096, 256 * 1024))
        start = rnd.randrange(0, POOL - n)
        out += pools[kind][start:start + n]
    return bytes(out)


def write_zstd_zip(folder, names, path):
    body_offset = 0
    central = bytearray()
    with open(path, "wb") as f:
        for name in names:
            with open(os.path.join(folder, name), "rb") as src:
                data = src.read()
            packed = subprocess.run(["zstd", "-q", "-3", "-c"], input=data, check=True,
                                    capture_output=True).stdout
            crc = zlib.crc32(data)
            raw = name.encode()
            header = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 93, 0, 0x5B90, crc,
                                 len(packed), len(data), len(raw), 0) + raw
            f.write(header)
            f.write(packed)
            central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 93, 0, 0x5B90,
                                   crc, len(packed), len(data), len(raw), 0, 0, 0, 0, 0,
                                   body_offset) + raw
            body_offset += len(header) + len(packed)
        f.write(central)
        f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(names), len(names),
                            len(central), body_offset, 0))


def main():
    root = os.path.abspath(sys.argv[1])
    folder = os.path.join(root, "content")
    pools = make_pools()
    names = []

    def put(name, data):
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        names.append(name)

    for i in range(3000):
        kind = i % 3
        size = rnd.randint(1024, 64 * 1024)
        if kind == 0:
            put(f"scripts/s{i // 100}/script_{i}.lua", content(pools, size, {"text": 1}))
        elif kind == 1:
            put(f"config/c{i // 100}/config_{i}.ini", content(pools, size, {"text": 3, "texture": 1}))
        else:
            put(f"sprites/p{i // 100}/sprite_{i}.tex", content(pools, size, {"texture": 3, "noise": 1}))
    for i in range(40):
        put(f"maps/map_{i}.bin", content(pools, rnd.randint(1 << 20, 4 << 20),
                                         {"texture": 2, "text": 1, "noise": 1}))
    for i in range(3):
        put(f"packs/pack_{i}.pck", content(pools, 100 << 20, {"texture": 2, "noise": 1, "text": 1}))

    subprocess.run(["zip", "-q", "-r", "-X", os.path.join(root, "deflate.zip"), "."],
                   cwd=folder, check=True)
    write_zstd_zip(folder, names, os.path.join(root, "zstd.zip"))


if __name__ == "__main__":
    main()
