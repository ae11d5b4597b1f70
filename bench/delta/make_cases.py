#!/usr/bin/env python3
"""Writes the synthetic cases of the delta benchmark into FOLDER:

    base.bin      SIZE_MIB MiB of random bytes, the version installed
    changed.bin   base.bin with 1 % of its 4 KiB blocks (at random places) replaced
    inserted.bin  base.bin with 16 bytes inserted 1,000 bytes after its start
    several/old/part<k>.bin, several/new/part<k>.bin
                  base.bin and changed.bin cut into 8 files each, k from 0 to 7

    make_cases.py FOLDER [SIZE_MIB]     (default 256)
"""
import random
import sys
from pathlib import Path

folder = Path(sys.argv[1])
size = (int(sys.argv[2]) if len(sys.argv) > 2 else 256) << 20
rng = random.Random(27)
block = 4096
folder.mkdir(parents=True, exist_ok=True)

# randbytes takes at most 2^31 - 1 bits at a time.
base = b"".join(rng.randbytes(min(16 << 20, size - at)) for at in range(0, size, 16 << 20))
(folder / "base.bin").write_bytes(base)

changed = bytearray(base)
for index in rng.sample(range(size // block), size // block // 100):
    changed[index * block:(index + 1) * block] = rng.randbytes(block)
(folder / "changed.bin").write_bytes(changed)

(folder / "inserted.bin").write_bytes(base[:1000] + rng.randbytes(16) + base[1000:])

for side, data in (("old", base), ("new", changed)):
    (folder / "several" / side).mkdir(parents=True, exist_ok=True)
    part = size // 8
    for k in range(8):
        (folder / "several" / side / f"part{k}.bin").write_bytes(data[k * part:(k + 1) * part])
