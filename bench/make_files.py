#!/usr/bin/env python3
"""Writes a site of equal-sized random files for the transfer benchmarks.

usage: make_files.py WORK BASE_URL COUNT KIB SEED NAME

WORK/site/files/NAME/<nn>/NAME_<nnnn>.bin (COUNT files of KIB KiB, random bytes from
SEED), WORK/site/manifest.json listing them under BASE_URL, and for the standard
tools WORK/curl.conf (every URL, saved below WORK/pipe) and WORK/plain.list (the
paths, each followed by a NUL).
"""
import hashlib
import json
import os
import random
import sys


def main():
    work, base_url, count, kib, seed, name = sys.argv[1:]
    root = os.path.join(work, "site", "files")
    rng = random.Random(int(seed))
    files = []
    with open(os.path.join(work, "curl.conf"), "w") as conf, \
         open(os.path.join(work, "plain.list"), "wb") as plain:
        for i in range(int(count)):
            path = f"{name}/{i // 100:02}/{name}_{i:04}.bin"
            data = rng.randbytes(int(kib) * 1024)
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "wb") as f:
                f.write(data)
            files.append({"path": path, "size": len(data),
                          "sha256": hashlib.sha256(data).hexdigest()})
            conf.write(f'url = "{base_url}{path}"\noutput = "{work}/pipe/{path}"\n')
            plain.write(path.encode() + b"\0")
    with open(os.path.join(work, "site", "manifest.json"), "w") as f:
        json.dump({"version": "bench", "channel": "bench", "base_url": base_url,
                   "files": files}, f)


if __name__ == "__main__":
    main()
