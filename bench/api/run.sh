#!/usr/bin/env bash
# Load run of the HTTPS API and the index page over TLS with keep-alive, beside nginx serving the same
# page over TLS on another loopback port. Prints requests per second, errors and the service's memory.
#
#   bench/api/run.sh            the real velmorad binary (dry-run configuration, no chip needed)
#   SERVER=harness bench/api/run.sh   the HTTPS side alone (bench/api/api_server.cpp)
#   DURATION=10s CONNECTIONS=64 THREADS=4 may be changed.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-4}
SERVER=${SERVER:-velmorad}
BUILD=${BUILD:-$root/build-bench}

for tool in wrk nginx openssl curl; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/deps installs it)" >&2; exit 1; }
done

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVELMORAD_BENCH=ON -DVELMORAD_TESTS=OFF >/dev/null
if [ "$SERVER" = harness ]; then
  cmake --build "$BUILD" --target api_bench_server -j "$(nproc)" >/dev/null
  server_cmd=("$BUILD/bench/api/api_bench_server")
else
  cmake --build "$BUILD" --target velmorad -j "$(nproc)" >/dev/null
  server_cmd=("$BUILD/velmorad/velmorad" -config)
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
api_port=$(free_port)
nginx_port=$(free_port)

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
# nginx's workers run as an unprivileged user: the page must be readable by others.
chmod 755 "$work"
mkdir -p "$work/static/assets"
{
  echo '<!doctype html><html><head><meta charset="utf-8"><title>TPCM</title>'
  echo '<link rel="stylesheet" href="/assets/app.css"></head><body><div id="app"></div>'
  for i in $(seq 1 40); do echo "<p>line $i of a front-end page of ordinary size</p>"; done
  echo '<script src="/assets/app.js"></script></body></html>'
} >"$work/static/index.html"

cat >"$work/config.yaml" <<YAML
device:
  vid: "ffff"
  pid: "ffff"
  manufacturer: "none"
  heartbeat: 1000
  timeout: 1000
service:
  http_port: "$api_port"
  http_cert: $work/cert.pem
  http_key: $work/key.pem
  static_dir: $work/static
  dryrun: true
database:
  db_file: $work/tpcm.db
  db_sync_batch_size: 100
YAML

mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<NGINX
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  default_type text/html;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/static;
    location / { try_files \$uri /index.html; }
  }
}
NGINX

(cd "$work" && exec "${server_cmd[@]}" "$work/config.yaml" \
   </dev/null >"$work/requests.log" 2>"$work/service.log") &
service_pid=$!
pids+=("$service_pid")
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon off;' 2>"$work/nginx/stderr.log" &
pids+=($!)

wait_up() {
  for _ in $(seq 1 100); do
    curl -ksf -o /dev/null "https://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  echo "run.sh: nothing answers on port $1" >&2
  cat "$work/service.log" >&2
  exit 1
}
wait_up "$api_port"
wait_up "$nginx_port"

rss() { awk '/^VmRSS/ {print $2}' "/proc/$service_pid/status"; }

# name url -> "requests/s errors"
load() {
  local out
  out=$(wrk -t "$THREADS" -c "$CONNECTIONS" -d "$DURATION" --latency "$2")
  local rps errors non2xx
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  errors=$(awk '/Socket errors/ {gsub(",", ""); print $4+$6+$8+$10}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $5}' <<<"$out")
  printf '%-28s %12s req/s   p50 %-9s p99 %-9s errors %s non-2xx %s\n' "$1" "$rps" \
    "$(awk '/ 50%/ {print $2}' <<<"$out")" "$(awk '/ 99%/ {print $2}' <<<"$out")" "${errors:-0}" "${non2xx:-0}"
}

echo "server: $SERVER, $THREADS threads, $CONNECTIONS connections, $DURATION each, TLS + keep-alive"
echo "service RSS before: $(rss) KiB"
load "velmorad GET /api/v1/tpcm/" "https://127.0.0.1:$api_port/api/v1/tpcm/"
echo "service RSS: $(rss) KiB"
load "velmorad GET / (index)" "https://127.0.0.1:$api_port/"
echo "service RSS: $(rss) KiB"
load "nginx GET / (index)" "https://127.0.0.1:$nginx_port/"
load "velmorad GET / (again)" "https://127.0.0.1:$api_port/"
echo "service RSS after: $(rss) KiB"
