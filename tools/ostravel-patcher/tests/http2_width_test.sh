#!/usr/bin/env bash
# Over HTTP/2 a patch runs more than its eight transfers at once on one connection; over
# HTTP/1.1 it keeps to eight. nginx on loopback serves the same build over TLS with
# HTTP/2 and over plain HTTP/1.1, each answer paced by limit_rate so that it takes about a
# second (nginx sends the first second's worth at once, the rest a second later); its
# access log gives when each answer began and ended, on which connection and over which
# protocol, and so how many were under way at once.
#
#   http2_width_test.sh PATCHER
set -euo pipefail

patcher="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/ostravel-h2-XXXXXX")"
cleanup() {
  if [[ -s "$work/nginx/nginx.pid" ]]; then
    kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

mkdir -p "$work/site/files" "$work/nginx/tmp" "$work/certs"
count=48
python3 - "$work/site/files" "$count" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(27)
for i in range(count):
    with open(os.path.join(root, f"f{i:02}.bin"), "wb") as f:
        f.write(rng.randbytes(32 * 1024))
PY

(
  cd "$work/certs"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Test CA" \
    -keyout ca.key -out ca.pem 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key \
    -out server.csr 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\n' >san.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile san.ext -out server.pem 2>/dev/null
)

tls_port="$(free_port)"
plain_port="$(free_port)"
state="$work/nginx"
cat >"$state/nginx.conf" <<CONF
daemon on;
master_process off;
pid $state/nginx.pid;
error_log $state/error.log warn;
events { worker_connections 256; }
http {
  log_format spans '\$msec \$request_time \$connection \$server_protocol \$uri';
  access_log $state/access.log spans;
  client_body_temp_path $state/tmp/body;
  proxy_temp_path $state/tmp/proxy;
  fastcgi_temp_path $state/tmp/fastcgi;
  uwsgi_temp_path $state/tmp/uwsgi;
  scgi_temp_path $state/tmp/scgi;
  default_type application/octet-stream;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$tls_port ssl http2;
    listen 127.0.0.1:$plain_port;
    ssl_certificate $work/certs/server.pem;
    ssl_certificate_key $work/certs/server.key;
    root $work/site;
    location /files/ { limit_rate 16k; }
  }
}
CONF
nginx -p "$state" -e "$state/error.log" -c "$state/nginx.conf"

# One manifest per way in; an install of its own for each.
for scheme in https http; do
  port="$tls_port"
  [[ "$scheme" == http ]] && port="$plain_port"
  python3 - "$work/site" "$scheme://127.0.0.1:$port/files/" "$scheme" <<'PY'
import hashlib, json, os, sys
site, base_url, name = sys.argv[1:]
root = os.path.join(site, "files")
files = []
for path in sorted(os.listdir(root)):
    with open(os.path.join(root, path), "rb") as f:
        data = f.read()
    files.append({"path": path, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()})
manifest = {"version": "width-1", "channel": "test", "base_url": base_url, "files": files}
with open(os.path.join(site, f"manifest-{name}.json"), "w") as f:
    json.dump(manifest, f)
PY
done

# Waits until nginx has logged `expected` answers for the files (it logs an answer once
# its last byte is sent, which can follow the client's end by a moment).
wait_for_log() {
  local expected="$1"
  until (($(grep -c ' /files/' "$state/access.log" || true) >= expected)); do
    sleep 0.1
  done
}

# The most answers under way at once, the connections and the protocols, from the log's
# lines for the files: "<most> <connections> <protocols>".
spans() {
  python3 - "$state/access.log" <<'PY'
import sys
points, connections, protocols = [], set(), set()
for line in open(sys.argv[1]):
    ended, took, connection, protocol, uri = line.split()
    if not uri.startswith("/files/"):
        continue
    end_ms = round(float(ended) * 1000)
    points += [(end_ms - round(float(took) * 1000), 1), (end_ms, -1)]
    connections.add(connection)
    protocols.add(protocol)
most = under_way = 0
for _, step in sorted(points):  # an answer that ends at a moment goes before one that begins
    under_way += step
    most = max(most, under_way)
print(most, len(connections), ",".join(sorted(protocols)))
PY
}

run_patch() {
  local scheme="$1" port="$2"
  if ! "$patcher" patch --manifest-url "$scheme://127.0.0.1:$port/manifest-$scheme.json" \
    --install-dir "$work/install-$scheme" --ca-file "$work/certs/ca.pem" --parallel 8 \
    >"$work/run-$scheme.log" 2>&1; then
    echo "the patch over $scheme failed:"
    cat "$work/run-$scheme.log"
    exit 1
  fi
  for file in "$work"/site/files/*; do
    cmp -s "$file" "$work/install-$scheme/$(basename "$file")" ||
      { echo "over $scheme, $(basename "$file") does not match"; exit 1; }
  done
}

# Patches over `scheme`, then sets `most`, `connections` and `protocols` from the log, and
# fails the test unless every answer came over `protocol` on at most 8 connections.
failed=0
measure_patch() {
  local scheme="$1" port="$2" protocol="$3"
  : >"$state/access.log"
  run_patch "$scheme" "$port"
  wait_for_log "$count"
  read -r most connections protocols < <(spans)
  echo "$protocol: at most $most answers at once on $connections connection(s) ($protocols)"
  if [[ "$protocols" != "$protocol" || "$connections" -gt 8 ]]; then
    echo "expected every answer over $protocol, on at most 8 connections"
    failed=1
  fi
}

measure_patch https "$tls_port" HTTP/2.0
if ((most <= 8)); then
  echo "expected more than 8 answers at once over HTTP/2"
  failed=1
fi
measure_patch http "$plain_port" HTTP/1.1
if ((most > 8)); then
  echo "expected at most 8 answers at once over HTTP/1.1"
  failed=1
fi
exit "$failed"
