#!/usr/bin/env bash
# get-verify-log over HTTPS on a large store, beside the sqlite3 command-line tool writing the same query's
# rows as JSON (sqlite3 -json). Prints the answer's size, the service's peak memory (VmHWM) above its idle
# peak, and the time to the last byte of each, best of RUNS.
#
#   bench/api/verify_log.sh                 300,000 rows, 3 runs
#   ROWS=100000 RUNS=5 bench/api/verify_log.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
. bench/api/service_setup.sh

ROWS=${ROWS:-300000}
RUNS=${RUNS:-3}
BUILD=${BUILD:-$root/build-bench}

for tool in sqlite3 openssl curl python3; do
  command -v "$tool" >/dev/null || { echo "verify_log.sh: $tool is missing (scripts/deps installs it)" >&2; exit 1; }
done

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVELMORAD_BENCH=ON -DVELMORAD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target velmorad -j 4 >/dev/null

work=$(mktemp -d)
service_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port=$(free_port)
make_cert "$work"
mkdir -p "$work/static"
echo '<!doctype html><title>TPCM</title>' >"$work/static/index.html"
# No chip is attached: the answer comes from the store alone.
write_config "$work" "$port" false

(cd "$work" && exec "$BUILD/velmorad/velmorad" -config "$work/config.yaml" </dev/null >/dev/null 2>"$work/service.log") &
service_pid=$!
for _ in $(seq 1 100); do
  curl -ksf -o /dev/null "https://127.0.0.1:$port/" && break
  sleep 0.1
done

# The service made the table at start; fill it as a chip's log grows: three host-stage records per host
# boot, and three BMC-stage records at the first host boot of every tenth.
sqlite3 "$work/tpcm.db" <<SQL
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < $ROWS)
INSERT INTO verify_logs (verify_target, basis, hash, bmc_boot_count, host_boot_count, timestamp, chipid,
                         verify_result, name)
SELECT CASE WHEN i % 30 < 3 THEN 1 + i % 30 ELSE 10 + i % 3 END,
       hex(randomblob(32)), hex(randomblob(32)), i / 30 + 1, i / 3 + 1, 1700000000 + i,
       '0123456789ABCDEF0123456789ABCDEF', i % 2, CASE WHEN i % 3 = 0 THEN 'GRUB' ELSE 'Linux Kernel' END
FROM n;
SQL

hwm() { awk '/^VmHWM/ {print $2}' "/proc/$service_pid/status"; }
now() { date +%s.%N; }

# The store's range query, with the values the service binds for this request written in.
query="SELECT id, verify_target, basis, hash, bmc_boot_count, host_boot_count, timestamp, chipid, verify_result, name
  FROM verify_logs WHERE chipid like '%' AND verify_target >= 10 AND host_boot_count BETWEEN 0 AND 4294967295
  UNION
  SELECT id, verify_target, basis, hash, bmc_boot_count, host_boot_count, timestamp, chipid, verify_result, name
  FROM verify_logs WHERE chipid like '%' AND
    bmc_boot_count IN (SELECT bmc_boot_count FROM verify_logs WHERE chipid like '%' AND verify_target >= 10
                       AND host_boot_count BETWEEN 0 AND 4294967295)
  AND verify_target < 10;"

idle=$(hwm)
best_service="" best_cli="" size="" cli_size=""
for _ in $(seq 1 "$RUNS"); do
  t0=$(now)
  size=$(curl -ks -o /dev/null -w '%{size_download}' -X POST -H 'Content-Type: application/json' \
    -d '{"mode":1,"start_count":0,"end_count":4294967295}' "https://127.0.0.1:$port/api/v1/tpcm/get-verify-log")
  t1=$(now)
  cli_size=$(sqlite3 -json "$work/tpcm.db" "$query" | wc -c)
  t2=$(now)
  best_service=$(python3 -c "print(min(x for x in [$t1 - $t0, ${best_service:-1e9}]))")
  best_cli=$(python3 -c "print(min(x for x in [$t2 - $t1, ${best_cli:-1e9}]))")
done
peak=$(hwm)

python3 - "$ROWS" "$size" "$cli_size" "$idle" "$peak" "$best_service" "$best_cli" <<'PY'
import sys
rows, size, cli_size, idle, peak, service, cli = sys.argv[1:]
size, cli_size, idle, peak = int(size), int(cli_size), int(idle) * 1024, int(peak) * 1024
service, cli = float(service), float(cli)
print(f"rows {int(rows):,}: answer {size / 1e6:.1f} MB (sqlite3 -json {cli_size / 1e6:.1f} MB)")
print(f"service peak memory above idle: {(peak - idle) / 1e6:.1f} MB = {(peak - idle) / size:.2f} x the answer")
print(f"time to last byte: service {service:.3f} s, sqlite3 -json {cli:.3f} s, ratio {service / cli:.2f}")
PY
