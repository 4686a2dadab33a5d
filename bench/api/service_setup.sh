# Sourced by the API benches: what a velmorad on loopback needs around it.

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A self-signed certificate and key in DIR (cert.pem, key.pem).
make_cert() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
    -keyout "$1/key.pem" -out "$1/cert.pem" >/dev/null 2>&1
}

# DIR/config.yaml for a service on PORT with the certificate, static folder and database in DIR, and no chip
# (the identifiers match nothing). DRYRUN is true or false.
write_config() {
  local dir=$1 port=$2 dryrun=$3
  cat >"$dir/config.yaml" <<YAML
device:
  vid: "ffff"
  pid: "ffff"
  manufacturer: "none"
  heartbeat: 1000
  timeout: 1000
service:
  http_port: "$port"
  http_cert: $dir/cert.pem
  http_key: $dir/key.pem
  static_dir: $dir/static
  dryrun: $dryrun
database:
  db_file: $dir/tpcm.db
  db_sync_batch_size: 100
YAML
}
