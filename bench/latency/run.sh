#!/usr/bin/env bash
# Many small files over a link with latency: 2,000 files x 16 KiB from a server that
# waits 20 ms before every response (bench/latency/delay_server.py; nginx cannot
# delay), a fresh patch against `curl --parallel --parallel-max 8` and sequential
# `curl -K`, measured in the same run; then the same over HTTP/2 and TLS, with nginx
# in front of the delaying server, against `curl --http2 --parallel --parallel-max 8`
# (the patcher runs up to 32 small files at once there, on one connection).
#
#   bench/latency/run.sh BUILD_DIR
#     (OSTRAVEL_BENCH_FILES, default 2000; OSTRAVEL_BENCH_RUNS, default 3)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../common.sh"
bench_setup latency "$@"
count="${OSTRAVEL_BENCH_FILES:-2000}"
require_built "$patcher"

mkdir -p "$work/site/files"
coproc SERVER { exec python3 "$here/delay_server.py" "$work/site" 20; }
server_pid=$SERVER_PID
read -r port <&"${SERVER[0]}"
base_url="http://127.0.0.1:$port/files/"
manifest_url="http://127.0.0.1:$port/manifest.json"

python3 "$here/../make_files.py" "$work" "$base_url" "$count" 16 16 small

# nginx with TLS and HTTP/2 in front of the delaying server (kept-alive connections to it).
tls_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
tls_url="https://127.0.0.1:$tls_port/files/"
mkdir -p "$work/tls/tmp"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/tls/key.pem" -out "$work/tls/cert.pem" 2>/dev/null
cat >"$work/tls/nginx.conf" <<CONF
daemon on;
master_process off;
pid $work/tls/nginx.pid;
error_log $work/tls/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tls/tmp/body;
  proxy_temp_path $work/tls/tmp/proxy;
  fastcgi_temp_path $work/tls/tmp/fastcgi;
  uwsgi_temp_path $work/tls/tmp/uwsgi;
  scgi_temp_path $work/tls/tmp/scgi;
  upstream delayed { server 127.0.0.1:$port; keepalive 64; }
  server {
    listen 127.0.0.1:$tls_port ssl http2;
    ssl_certificate $work/tls/cert.pem;
    ssl_certificate_key $work/tls/key.pem;
    keepalive_requests 100000;
    location / {
      proxy_pass http://delayed;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
CONF
nginx -c "$work/tls/nginx.conf" -p "$work/tls" -e "$work/tls/error.log"
trap 'kill "$(cat "$work/tls/nginx.pid" 2>/dev/null)" 2>/dev/null || true; bench_cleanup' EXIT
sed "s|$base_url|$tls_url|g" "$work/site/manifest.json" >"$work/site/manifest-tls.json"
sed "s|$base_url|$tls_url|g" "$work/curl.conf" >"$work/curl-tls.conf"

# Medians of $runs runs for the parallel clients; the sequential one runs once (it is slow).
patch_times=() parallel_times=() patch_tls_times=() curl_tls_times=() patch_tls_kib=()
for ((i = 1; i <= runs; i++)); do
  manifest_url="http://127.0.0.1:$port/manifest.json"
  read -r t _ < <(fresh_patch)
  patch_times+=("$t")
  read -r t _ < <("$measure" curl --silent --no-progress-meter --show-error --fail \
    --create-dirs --http1.1 \
    --parallel --parallel-max 8 -K "$work/curl.conf")
  parallel_times+=("$t")
  rm -rf "$work/pipe"
  manifest_url="https://127.0.0.1:$tls_port/manifest-tls.json"
  read -r t kib < <(fresh_patch --ca-file "$work/tls/cert.pem")
  patch_tls_times+=("$t")
  patch_tls_kib+=("$kib")
  read -r t _ < <("$measure" curl --silent --no-progress-meter --show-error --fail \
    --create-dirs --http2 --cacert "$work/tls/cert.pem" \
    --parallel --parallel-max 8 -K "$work/curl-tls.conf")
  curl_tls_times+=("$t")
  rm -rf "$work/pipe"
done
read -r serial_t _ < <("$measure" curl --silent --show-error --fail --create-dirs -K "$work/curl.conf")
rm -rf "$work/pipe"
patch_t="$(printf '%s\n' "${patch_times[@]}" | median)"
parallel_t="$(printf '%s\n' "${parallel_times[@]}" | median)"
patch_tls_t="$(printf '%s\n' "${patch_tls_times[@]}" | median)"
curl_tls_t="$(printf '%s\n' "${curl_tls_times[@]}" | median)"
patch_tls_peak="$(printf '%s\n' "${patch_tls_kib[@]}" | max_of)"

awk -v n="$count" -v runs="$runs" -v patch="$patch_t" -v par="$parallel_t" -v ser="$serial_t" \
  -v patch_tls="$patch_tls_t" -v curl_tls="$curl_tls_t" -v peak="$patch_tls_peak" 'BEGIN {
  printf "%d files x 16 KiB, 20 ms before every response; medians of %d runs\n", n, runs
  printf "  ostravel-patcher patch (8 at once)      %7.2f s\n", patch
  printf "  curl --parallel --parallel-max 8        %7.2f s\n", par
  printf "  curl -K, one file at a time             %7.2f s\n", ser
  printf "  ratio patch / curl --parallel           %7.2f   (target <= 1.00)\n", patch / par
  printf "the same over HTTP/2 and TLS (nginx in front)\n"
  printf "  ostravel-patcher patch (up to 32 streams) %5.2f s\n", patch_tls
  printf "  curl --http2 --parallel-max 8           %7.2f s\n", curl_tls
  printf "  ratio patch / curl                      %7.2f   (target <= 0.50)\n", patch_tls / curl_tls
  printf "  patch peak memory (most of the runs)    %7.1f MiB\n", peak / 1024
}'
