#!/usr/bin/env bash
# Load run of the HTTPS API and the index page over TLS, beside nginx serving the same page over TLS on
# another loopback port with as many worker processes as the service has I/O threads. The two are loaded
# in turn, twice each (ROUNDS), so that other load on the machine falls on both alike; the figures that matter
# are the ratios. Prints, for keep-alive and for "Connection: close": requests per second, p50 and p99
# latency, errors; then the service's memory with 5,000 idle connections (plain TCP, and after a TLS
# handshake) and 30 s after they closed. Everything stays on loopback and ends by itself.
#
#   bench/api/run.sh            the real velmorad binary (dry-run configuration, no chip needed)
#   SERVER=harness bench/api/run.sh   the HTTPS side alone (bench/api/api_server.cpp)
#   MEMORY_ONLY=1 bench/api/run.sh   the idle-connection memory part alone, without the wrk runs
#   SPEED_ONLY=1 bench/api/run.sh    the wrk runs alone, without the idle-connection memory part
#   DURATION=10s CONNECTIONS=64 THREADS=4 IDLE=5000 ROUNDS=2 JOBS=4 may be changed.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
. bench/api/service_setup.sh

DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-4}
IDLE=${IDLE:-5000}
ROUNDS=${ROUNDS:-2}
JOBS=${JOBS:-4}
SERVER=${SERVER:-velmorad}
BUILD=${BUILD:-$root/build-bench}

for tool in wrk nginx openssl curl python3; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/deps installs it)" >&2; exit 1; }
done

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVELMORAD_BENCH=ON -DVELMORAD_TESTS=OFF >/dev/null
if [ "$SERVER" = harness ]; then
  cmake --build "$BUILD" --target api_bench_server -j "$JOBS" >/dev/null
  server_cmd=("$BUILD/bench/api/api_bench_server")
else
  cmake --build "$BUILD" --target velmorad -j "$JOBS" >/dev/null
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

api_port=$(free_port)
nginx_port=$(free_port)

make_cert "$work"
# nginx's workers run as an unprivileged user: the page must be readable by others.
chmod 755 "$work"
mkdir -p "$work/static/assets"
{
  echo '<!doctype html><html><head><meta charset="utf-8"><title>TPCM</title>'
  echo '<link rel="stylesheet" href="/assets/app.css"></head><body><div id="app"></div>'
  for i in $(seq 1 40); do echo "<p>line $i of a front-end page of ordinary size</p>"; done
  echo '<script src="/assets/app.js"></script></body></html>'
} >"$work/static/index.html"

write_config "$work" "$api_port" true

mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<NGINX
worker_processes $(nproc);
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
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

# name url [wrk options...] -> one line; also leaves rps and p99 (microseconds) in last_rps, last_p99
load() {
  local name=$1 url=$2
  shift 2
  local out
  out=$(wrk -t "$THREADS" -c "$CONNECTIONS" -d "$DURATION" --latency "$@" "$url")
  local errors non2xx p50 p99
  last_rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  errors=$(awk '/Socket errors/ {gsub(",", ""); print $4+$6+$8+$10}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $5}' <<<"$out")
  p50=$(awk '/ 50%/ {print $2}' <<<"$out")
  p99=$(awk '/ 99%/ {print $2}' <<<"$out")
  last_p99=$(micros "$p99")
  printf '%-34s %12s req/s   p50 %-9s p99 %-9s errors %s non-2xx %s\n' "$name" "$last_rps" "$p50" "$p99" \
    "${errors:-0}" "${non2xx:-0}"
}

# wrk's "1.23ms" -> microseconds
micros() {
  awk -v t="$1" 'BEGIN {
    v = t + 0; u = t; sub(/^[0-9.]+/, "", u)
    if (u == "us") m = 1; else if (u == "ms") m = 1000; else if (u == "s") m = 1000000; else m = 1
    printf "%d", v * m }'
}

# label wrk-options... : velmorad and nginx in turn, ROUNDS times each; prints the ratios of the sums
side_by_side() {
  local label=$1
  shift
  local v_rps=0 n_rps=0 v_p99=0 n_p99=0
  for round in $(seq 1 "$ROUNDS"); do
    load "velmorad $label #$round" "https://127.0.0.1:$api_port/" "$@"
    v_rps=$(awk -v a="$v_rps" -v b="$last_rps" 'BEGIN {print a + b}')
    v_p99=$(( v_p99 > last_p99 ? v_p99 : last_p99 ))
    load "nginx    $label #$round" "https://127.0.0.1:$nginx_port/" "$@"
    n_rps=$(awk -v a="$n_rps" -v b="$last_rps" 'BEGIN {print a + b}')
    n_p99=$(( n_p99 > last_p99 ? n_p99 : last_p99 ))
  done
  awk -v v="$v_rps" -v n="$n_rps" -v vp="$v_p99" -v np="$n_p99" -v l="$label" 'BEGIN {
    printf "=> %s: velmorad/nginx requests/s %.2f, worst p99 %d us against %d us (%.2f)\n", l, v / n, vp, np, vp / np }'
}

echo "server: $SERVER, $(nproc) I/O threads against $(nproc) nginx workers; wrk $THREADS threads," \
  "$CONNECTIONS connections, $DURATION each, TLS"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "service RSS before: $(rss) KiB"
if [ "${MEMORY_ONLY:-}" != 1 ]; then
  load "velmorad GET /api/v1/tpcm/" "https://127.0.0.1:$api_port/api/v1/tpcm/"
  side_by_side "GET / keep-alive"
  side_by_side "GET / Connection: close" -H "Connection: close"
  echo "service RSS after load: $(rss) KiB"
fi

if [ "${SPEED_ONLY:-}" = 1 ]; then
  echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi

# Idle connections: opened, held, measured, closed; then the service is watched for 30 s.
ulimit -n "$(ulimit -Hn)"
python3 - "$service_pid" "$api_port" "$IDLE" <<'PY'
import socket, ssl, sys, time
pid, port, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])

def rss():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
for kind in ("tcp", "tls"):
    time.sleep(2)
    idle = rss()
    held = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        held.append(ctx.wrap_socket(s) if kind == "tls" else s)
    time.sleep(2)
    loaded = rss()
    for s in held:
        s.close()
    held.clear()
    waited = 0
    while waited < 30:
        time.sleep(5)
        waited += 5
    after = rss()
    print(f"{count} idle {kind:3} connections: idle {idle} KiB, held {loaded} KiB "
          f"(+{(loaded - idle) / 1024:.1f} MiB, {(loaded - idle) / count:.1f} KiB each), "
          f"30 s after closing {after} KiB ({after / idle:.2f} x idle)")
PY
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
