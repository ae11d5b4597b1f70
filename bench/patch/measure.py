#!/usr/bin/env python3
"""Runs a command and prints its wall time in seconds and the peak resident memory
of its largest process in KiB (ru_maxrss of the children).

    measure.py COMMAND [ARG...]
"""
import resource
import subprocess
import sys
import time

start = time.monotonic()
result = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL)
elapsed = time.monotonic() - start
if result.returncode != 0:
    sys.exit(f"measure: {sys.argv[1]} failed with status {result.returncode}")
print(f"{elapsed:.3f} {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}")
