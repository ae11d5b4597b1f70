#!/usr/bin/env bash
# Traces the system calls of `ostravel-patcher patch` (strace) and checks the order
# that makes an install survive a power cut:
#   - every staged file's bytes reach the disk (a sync of the file system, or of the
#     file) after its last write and before the rename that installs it;
#   - an installed file replaces the old one by that rename, never deleted first;
#   - the extracted files and the package marker likewise, the marker last;
#   - the state file is synced before it replaces the old one, after the installed
#     files' names are on the disk, and its folder is synced after the rename.
#
#   durability_test.sh PATCHER NGINX_SERVE
set -euo pipefail

patcher="$1"
nginx_serve="$2"

work="$(mktemp -d "${TMPDIR:-/tmp}/ostravel-durability-XXXXXX")"
cleanup() {
  "$nginx_serve" stop "$work/nginx" || true
  rm -rf "$work"
}
trap cleanup EXIT

site="$work/site"
install="$work/game"
mkdir -p "$site/files" "$install/data"

python3 - "$site/files" <<'PY'
import io, os, sys, zipfile
root = sys.argv[1]
def put(path, data):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data)
for i in range(12):
    put(f"data/level{i:02}.pak", os.urandom(40 * 1024 + i))
put("bin/game.x86_64", os.urandom(200 * 1024))
buffer = io.BytesIO()
with zipfile.ZipFile(buffer, "w") as archive:
    for i in range(5):
        archive.writestr(f"maps/m{i}.map", os.urandom(10 * 1024))
put("packages/maps.zip", buffer.getvalue())
PY
# Old versions of some files, so that installs replace files that are there.
for i in 00 01 02; do head -c 100 /dev/zero >"$install/data/level$i.pak"; done

port="$("$nginx_serve" start "$site" "$work/nginx")"
python3 - "$site" "http://127.0.0.1:$port/files/" <<'PY'
import hashlib, json, os, sys
site, base_url = sys.argv[1], sys.argv[2]
root = os.path.join(site, "files")
files = []
for folder, _, names in sorted(os.walk(root)):
    for name in sorted(names):
        full = os.path.join(folder, name)
        path = os.path.relpath(full, root)
        data = open(full, "rb").read()
        entry = {"path": path, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
        if path.endswith(".zip"):
            entry.update(type="zip_extract", extract_to="content", install_marker="content/.installed")
        files.append(entry)
with open(os.path.join(site, "manifest.json"), "w") as f:
    json.dump({"version": "1", "channel": "test", "base_url": base_url, "files": files}, f)
PY

strace -f -qq -y -s 256 -o "$work/trace.txt" \
  -e trace=openat,write,pwrite64,fdatasync,fsync,syncfs,sync_file_range,rename,renameat,renameat2,unlink,unlinkat \
  "$patcher" patch --quiet --manifest-url "http://127.0.0.1:$port/manifest.json" \
  --install-dir "$install" --parallel 8

python3 - "$work/trace.txt" "$install" <<'PY'
import re, sys
trace, install = sys.argv[1], sys.argv[2]
# "PID name(args) = result", or split over "PID name(args <unfinished ...>" and
# "PID <... name resumed>rest) = result" where threads interleave; fds print as
# N</path>. Each call keeps the line it started on and the line it ended on.
complete = re.compile(r'^(\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\d+)')
unfinished = re.compile(r'^(\d+)\s+(\w+)\((.*) <unfinished \.\.\.>')
resumed = re.compile(r'^(\d+)\s+<\.\.\. (\w+) resumed>(.*)\)\s+=\s+(-?\d+)')
fd_path = re.compile(r'^-?\d+<([^>]*)>')
calls, started = [], {}
for number, line in enumerate(open(trace)):
    if m := complete.match(line):
        if not m.group(4).startswith("-"):
            calls.append((m.group(2), m.group(3), number, number))
    elif m := unfinished.match(line):
        started[m.group(1)] = (m.group(2), m.group(3), number)
    elif m := resumed.match(line):
        name, text, begin = started.pop(m.group(1), (m.group(2), "", number))
        if not m.group(4).startswith("-"):
            calls.append((name, text + m.group(3), begin, number))
calls.sort(key=lambda c: c[3])

def args(text):
    # Splits the top-level arguments: fds with paths and quoted strings stay whole.
    out, depth, cur, quoted = [], 0, "", False
    for c in text:
        if c == '"' and (not cur.endswith("\\")):
            quoted = not quoted
        if c == "," and not quoted and depth == 0:
            out.append(cur.strip()); cur = ""; continue
        cur += c
    out.append(cur.strip())
    return out

def path_of(fd_arg, name_arg=None):
    m = fd_path.match(fd_arg)
    base = m.group(1) if m else ""
    if name_arg is None:
        return base
    return base + "/" + name_arg.strip('"')

staging = install + "/.ostravel_downloads"
last_write, problems, renames, syncs = {}, [], [], []
for name, a, begin, end in calls:
    parts = args(a)
    if name in ("write", "pwrite64"):
        last_write[path_of(parts[0])] = end
    elif name == "syncfs":
        syncs.append((begin, end))
    elif name in ("renameat", "renameat2"):
        renames.append((begin, path_of(parts[0], parts[1]), path_of(parts[2], parts[3])))
    elif name in ("unlink", "unlinkat"):
        target = path_of(parts[0], parts[1]) if name == "unlinkat" else parts[0].strip('"')
        if target.startswith(install + "/data/") or target.startswith(install + "/bin/"):
            problems.append(f"deleted before install: {target}")

def synced_between(after, before):
    """A sync of the file system that began after `after` and ended before `before`."""
    return any(after < begin and end < before for begin, end in syncs)

installed = 0
for i, source, target in renames:
    if source.startswith(staging + "/") and not target.startswith(staging):
        installed += 1
        if not synced_between(last_write.get(source, -1), i):
            problems.append(f"not on the disk before its rename: {source} -> {target}")
if installed < 14:
    problems.append(f"only {installed} renames out of the staging folder were seen")

state = [r for r in renames if r[2] == install + "/.ostravel_state.json"]
if len(state) != 1:
    problems.append(f"the state file was renamed into place {len(state)} times")
else:
    i, source, _ = state[0]
    last_install = max(r[0] for r in renames if r[2] != install + "/.ostravel_state.json")
    if not synced_between(last_install, i):
        problems.append("the installed names were not synced before the state file")
    tmp_fsynced = any(name == "fdatasync" and path_of(args(a)[0]) == source and end < i
                      for name, a, _, end in calls)
    if not tmp_fsynced:
        problems.append("the state file's data were not synced before its rename")
    folder_fsynced = any(name == "fsync" and path_of(args(a)[0]) == install and begin > i
                         for name, a, begin, _ in calls)
    if not folder_fsynced:
        problems.append("the install folder was not synced after the state file's rename")

marker = [r for r in renames if r[2] == install + "/content/.installed"]
if len(marker) != 1:
    problems.append("the package marker was not renamed into place once")
else:
    maps = [r[0] for r in renames if r[2].startswith(install + "/content/maps/")]
    if len(maps) != 5 or not synced_between(max(maps), marker[0][0]):
        problems.append("the extracted files were not on the disk before the marker")

if problems:
    print("durability order broken:", *problems, sep="\n  ")
    sys.exit(1)
print(f"{installed} installs, each synced before its rename; the state file last")
PY
