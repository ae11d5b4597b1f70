#!/usr/bin/env bash
# Delta updates: the bytes on the wire (and the wall time) of bringing an old file up to
# a new version, beside zsync (zsyncmake + zsync against nginx on loopback) and rsync
# (its daemon on loopback), in one run, on three cases:
#   - changed:  256 MiB of random bytes with 1 % of its 4 KiB blocks replaced at random;
#   - inserted: the same file with 16 bytes inserted near its start;
#   - real:     two versions of a large real binary (libLLVM 14 and 15 of Debian, or
#               OSTRAVEL_BENCH_DELTA_OLD and OSTRAVEL_BENCH_DELTA_NEW);
#   - several:  the changed case cut into 8 files (zsync runs once a file).
# Bytes are counted on the server's side: nginx's $bytes_sent for zsync and ostravel,
# rsync's own totals for rsync (what the daemon sent, and what it received). ostravel's
# figure is what a repair by ostravel-patcher costs with the old file in its install
# folder: the manifest, the chunk index, the block digests of the changed chunks and the
# ranges it fetches. The page cache is written back (sync) before each timed run, so
# that no tool pays for the writes of the one before.
#
#   bench/delta/run.sh BUILD_DIR      (OSTRAVEL_BENCH_DELTA_MIB: the synthetic size, 256)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../common.sh"
bench_setup delta "$@"
publish="$build/tools/ostravel-publish/ostravel-publish"
require_built "$publish" "$patcher"
for tool in zsync zsyncmake rsync curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (./dev setup installs it)" >&2; exit 1; }
done
nginx="$(command -v nginx || echo /usr/sbin/nginx)"

old_real="${OSTRAVEL_BENCH_DELTA_OLD:-/usr/lib/x86_64-linux-gnu/libLLVM-14.so.1}"
new_real="${OSTRAVEL_BENCH_DELTA_NEW:-/usr/lib/x86_64-linux-gnu/libLLVM-15.so.1}"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
wait_for_port() {
  for _ in $(seq 1 100); do
    python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1",int(sys.argv[1])),timeout=0.2).close()' \
      "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

# --- The cases: for each, a folder of old files and one of new files of the same names -----
python3 "$here/make_cases.py" "$work/cases" "${OSTRAVEL_BENCH_DELTA_MIB:-256}"
names=(changed inserted real several)
declare -A old_of new_of label_of
one_file() { # one_file NAME OLD NEW: a case of one file, new.bin
  mkdir -p "$work/cases/$1/old" "$work/cases/$1/new"
  ln -s "$2" "$work/cases/$1/old/new.bin"
  ln -s "$3" "$work/cases/$1/new/new.bin"
  old_of[$1]="$work/cases/$1/old" new_of[$1]="$work/cases/$1/new"
}
one_file changed "$work/cases/base.bin" "$work/cases/changed.bin"
one_file inserted "$work/cases/base.bin" "$work/cases/inserted.bin"
old_of[several]="$work/cases/several/old" new_of[several]="$work/cases/several/new"
label_of[changed]="1 % of 4 KiB blocks changed"
label_of[inserted]="16 bytes inserted at 1,000"
label_of[real]="$(basename "$old_real") -> $(basename "$new_real")"
label_of[several]="the changed case in 8 files"
if [[ -r $old_real && -r $new_real ]]; then
  one_file real "$old_real" "$new_real"
else
  echo "no $old_real or $new_real: the real case is left out (set OSTRAVEL_BENCH_DELTA_OLD and _NEW)"
  names=(changed inserted several)
fi
files_of() { (cd "${new_of[$1]}" && ls); }

port="$(free_port)"
for name in "${names[@]}"; do
  mkdir -p "$work/build/$name"
  cp -L "${new_of[$name]}"/* "$work/build/$name/"
  "$publish" --quiet "$work/build/$name" "$work/site/$name" \
    --base-url "http://127.0.0.1:$port/$name/" >/dev/null
  for file in $(files_of "$name"); do
    (cd "$work/site/$name" && zsyncmake -u "$file" -o "$file.zsync" "$file" 2>/dev/null)
  done
done

# --- The servers ----------------------------------------------------------------------------
mkdir -p "$work/nginx/tmp"
log="$work/nginx/access.log"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 256; }
http {
  log_format bytes '\$status \$bytes_sent \$request_uri';
  access_log $log bytes;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$port;
    root $work/site;
    location / { try_files \$uri =404; }
  }
}
CONF
"$nginx" -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
server_pid=$! # stopped by bench_cleanup
rsync_port="$(free_port)"
cat >"$work/rsyncd.conf" <<CONF
use chroot = no
uid = $(id -u)
gid = $(id -g)
pid file = $work/rsyncd.pid
[site]
path = $work/site
read only = yes
CONF
rsync --daemon --no-detach --address=127.0.0.1 --port="$rsync_port" \
  --config="$work/rsyncd.conf" --log-file="$work/rsyncd.log" &
rsync_pid=$!
# Both servers stopped and gone before the scratch folder is removed.
trap '{ kill "$rsync_pid" "$server_pid" 2>/dev/null || true; wait 2>/dev/null || true; bench_cleanup; }' EXIT
wait_for_port "$port"
wait_for_port "$rsync_port"
url="http://127.0.0.1:$port"

# The bytes nginx sent since the log was last emptied.
served() { awk '{ sum += $2 } END { printf "%d\n", sum }' "$log"; }
now() { date +%s.%N; }
since() { awk -v start="$1" -v end="$(now)" 'BEGIN { printf "%.3f\n", end - start }'; }

# --- Each case: zsync, rsync, ostravel's plan ------------------------------------------------
declare -A zsync_bytes zsync_time rsync_recv rsync_sent rsync_time
declare -A p_bytes p_time p_index p_blocks p_ranges p_requests
# Whether every file of case $1 in folder $2 is the new one.
all_new() {
  local file
  for file in $(files_of "$1"); do
    cmp -s "$2/$file" "$work/site/$1/$file" || return 1
  done
}
for name in "${names[@]}"; do
  dir="$work/run/$name"

  rm -rf "$dir" && mkdir -p "$dir/old" && cp -L "${old_of[$name]}"/* "$dir/old/"
  sync
  : >"$log"
  start="$(now)"
  for file in $(files_of "$name"); do
    (cd "$dir" && zsync -q -i "old/$file" -o "$file" "$url/$name/$file.zsync" >/dev/null)
  done
  zsync_time[$name]="$(since "$start")"
  all_new "$name" "$dir" || { echo "zsync made a wrong $name file" >&2; exit 1; }
  zsync_bytes[$name]="$(served)"

  rm -rf "$dir" && mkdir -p "$dir" && cp -L "${old_of[$name]}"/* "$dir/"
  sync
  start="$(now)"
  stats="$(rsync -r --stats --no-whole-file --ignore-times --include='*.bin' --exclude='*' \
    "rsync://127.0.0.1:$rsync_port/site/$name/" "$dir/")"
  rsync_time[$name]="$(since "$start")"
  all_new "$name" "$dir" || { echo "rsync made a wrong $name file" >&2; exit 1; }
  # The client's totals: what it sent is what the daemon received, and the other way.
  rsync_recv[$name]="$(sed -n 's/^Total bytes received: //p' <<<"$stats" | tr -d ,)"
  rsync_sent[$name]="$(sed -n 's/^Total bytes sent: //p' <<<"$stats" | tr -d ,)"

  # The patcher itself: the old files installed at the new ones' paths, then a repair (a
  # patch takes a file of the right size with no record of its own for what it holds).
  rm -rf "$dir" && mkdir -p "$dir/install" && cp -L "${old_of[$name]}"/* "$dir/install/"
  sync
  : >"$log"
  start="$(now)"
  "$patcher" repair --quiet --manifest-url "$url/$name/manifest.json" \
    --install-dir "$dir/install" >/dev/null
  p_time[$name]="$(since "$start")"
  all_new "$name" "$dir/install" || { echo "the patcher made a wrong $name file" >&2; exit 1; }
  p_bytes[$name]="$(served)"
  p_index[$name]="$(awk '$3 ~ /ostravel-chunks$/ { sum += $2 } END { printf "%d\n", sum }' "$log")"
  p_blocks[$name]="$(awk '$3 ~ /ostravel-blocks$/ { sum += $2 } END { printf "%d\n", sum }' "$log")"
  p_ranges[$name]="$(awk '$3 ~ /[.]bin$/ { sum += $2 } END { printf "%d\n", sum }' "$log")"
  p_requests[$name]="$(awk '$3 ~ /[.]bin$|ostravel-blocks$/ { n++ } END { printf "%d\n", n }' "$log")"
done

# --- Figures ---------------------------------------------------------------------------------
mib() { awk -v b="$1" 'BEGIN { printf "%8.2f MiB", b / 1048576 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%6.2fx", a / b; else printf "     -" }'; }
printf 'bytes sent by the server to bring the old files up to date (one run)\n'
for name in "${names[@]}"; do
  size="$(cd "$work/site/$name" && cat $(files_of "$name") | wc -c)"
  printf '%s (%s, new files %s)\n' "$name" "${label_of[$name]}" "$(mib "$size")"
  printf '  zsync                     %s   %6.2f s\n' "$(mib "${zsync_bytes[$name]}")" "${zsync_time[$name]}"
  printf '  rsync daemon sent         %s   %6.2f s   (and received %s)\n' \
    "$(mib "${rsync_recv[$name]}")" "${rsync_time[$name]}" "$(mib "${rsync_sent[$name]}")"
  printf '  ostravel-patcher repair   %s   %6.2f s   (index %s, block digests %s, ranges %s; %d requests)\n' \
    "$(mib "${p_bytes[$name]}")" "${p_time[$name]}" "$(mib "${p_index[$name]}")" \
    "$(mib "${p_blocks[$name]}")" "$(mib "${p_ranges[$name]}")" "${p_requests[$name]}"
  printf '  ratio patcher / zsync     %s   time %s   (targets <= 1.25x, <= 1.00x)\n' \
    "$(ratio "${p_bytes[$name]}" "${zsync_bytes[$name]}")" \
    "$(ratio "${p_time[$name]}" "${zsync_time[$name]}")"
  printf '  ratio patcher / rsync     %s\n' \
    "$(ratio "${p_bytes[$name]}" "$((rsync_recv[$name] + rsync_sent[$name]))")"
done
printf 'the patcher'"'"'s time is a whole repair run, from the manifest to the installed file\n'
printf 'on the disk (zsync and rsync leave theirs in the page cache).\n'

