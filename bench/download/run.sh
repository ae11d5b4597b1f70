#!/usr/bin/env bash
# Download engine against curl and wget: one file from a loopback nginx, medians of
# several runs, printed as ratios against the launcher's own time.
# Usage: bench/download/run.sh <build dir>   (OSTRAVEL_BENCH_MB, OSTRAVEL_BENCH_RUNS)
set -euo pipefail
BUILD=${1:?build dir}
BIN="$BUILD/bench/download/ostravel_download_bench"
MB=${OSTRAVEL_BENCH_MB:-1024}
RUNS=${OSTRAVEL_BENCH_RUNS:-3}
[[ -x "$BIN" ]] || { echo "download bench: $BIN is missing (build the release preset)" >&2; exit 1; }
command -v nginx >/dev/null || { echo "download bench: nginx is not installed" >&2; exit 1; }

WORK=$(mktemp -d)
NGINX_PID=""
cleanup() {
  [[ -n "$NGINX_PID" ]] && kill "$NGINX_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

chmod 755 "$WORK"  # nginx workers may run as another user
mkdir -p "$WORK/www" "$WORK/out" "$WORK/tmp"
head -c "${MB}M" /dev/urandom > "$WORK/www/big.bin"
SIZE=$(stat -c %s "$WORK/www/big.bin")
SHA=$(openssl dgst -sha256 -r "$WORK/www/big.bin" | cut -d' ' -f1)
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$WORK/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $WORK/tmp; proxy_temp_path $WORK/tmp; fastcgi_temp_path $WORK/tmp;
  uwsgi_temp_path $WORK/tmp; scgi_temp_path $WORK/tmp;
  server { listen 127.0.0.1:$PORT; root $WORK/www; }
}
CONF
nginx -p "$WORK" -c "$WORK/nginx.conf" &
NGINX_PID=$!
URL="http://127.0.0.1:$PORT/big.bin"
for _ in $(seq 50); do curl -fs -o /dev/null -r 0-0 "$URL" && break; sleep 0.1; done

# median seconds of RUNS runs of "$@" (the output file is removed before each run)
measure() {
  local times=()
  for _ in $(seq "$RUNS"); do
    rm -f "$WORK/out/file"
    sync
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    end=$(date +%s.%N)
    times+=("$(echo "$end - $start" | bc)")
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (RUNS + 1) / 2 ))p"
}

ours=$(measure "$BIN" "$URL" "$WORK/out/file" "$SIZE" "$SHA")
curl_verify=$(measure sh -c "curl -fsS -o '$WORK/out/file' '$URL' && openssl dgst -sha256 '$WORK/out/file'")
curl_file=$(measure curl -fsS -o "$WORK/out/file" "$URL")
wget_file=$(measure wget -q -O "$WORK/out/file" "$URL")

echo "download engine: ${MB} MiB over loopback HTTP (nginx), median of $RUNS runs"
printf '  %-34s %8s s\n' "ostravel download_file (+ SHA-256)" "$ours"
for row in "curl -o + openssl dgst|$curl_verify" "curl -o|$curl_file" "wget -O|$wget_file"; do
  name=${row%%|*}; t=${row#*|}
  printf '  %-34s %8s s   %sx our time\n' "$name" "$t" "$(echo "scale=2; $t / $ours" | bc)"
done
