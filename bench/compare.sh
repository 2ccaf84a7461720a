#!/usr/bin/env bash
# The proxy side by side with squid over loopback, under the same load from
# bench/load_driver: new tunnels with one request each, keep-alive requests,
# 1 MiB bodies (work per CPU-second of the proxy's own process) and resident
# memory per idle tunnel. The upstream is nginx with TLS 1.3 on 127.0.0.1.
#   ours (no gate): the whole server in a process of its own with a vault double
#     that never calls a gate (bench/proxy_host): the cost around the gate call.
#   ours (binary): the real binary after init against the Python test gate,
#     served by GATE_PROCESSES processes (default 6); every request makes a
#     gate call, whose client CPU is in these figures.
#   squid: squid-openssl in ssl-bump mode, one worker, Basic proxy auth, no cache.
# Peers that are not installed are skipped (INSTALL_PEERS=1 installs nginx-light
# and squid-openssl with apt). Writes the table to stdout and, with OUT=dir, a
# dated copy and a PNG of the ratios there.
set -euo pipefail

build=${1:?usage: compare.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
driver="$build/bench/load_driver"
host_bin="$build/bench/proxy_host"
binary="$build/src/main/ostrelan-proxy"
SECONDS_PER=${SECONDS_PER:-5}
CONCURRENCY=${CONCURRENCY:-64}
IDLE=${IDLE:-512}
# Enough gate processes that the gate is not what bounds the real binary's figures.
GATE_PROCESSES=${GATE_PROCESSES:-6}
work=$(mktemp -d /tmp/ostrelan-compare.XXXXXX)
chmod 0755 "$work"
pids=()

cleanup() {
  trap - EXIT INT TERM
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [[ "${INSTALL_PEERS:-0}" == 1 ]]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx-light squid-openssl \
    python3-matplotlib >/dev/null
fi
command -v nginx >/dev/null || { echo "nginx is not installed (INSTALL_PEERS=1 installs it)" >&2; exit 1; }

free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done
  echo "nothing listens on port $1" >&2
  return 1
}

# ---- the upstream: nginx, TLS 1.3, /small ("ok") and /1m (1 MiB)
up="$work/upstream"
mkdir -p "$up/www"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=bench upstream CA" \
  -keyout "$up/ca-key.pem" -out "$up/ca-cert.pem" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$up/key.pem" -out "$up/req.pem" 2>/dev/null
printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" \
  "subjectAltName=IP:127.0.0.1" "subjectKeyIdentifier=hash" "authorityKeyIdentifier=keyid" > "$up/leaf.ext"
openssl x509 -req -in "$up/req.pem" -CA "$up/ca-cert.pem" -CAkey "$up/ca-key.pem" -CAcreateserial -days 1 \
  -extfile "$up/leaf.ext" -out "$up/cert.pem" 2>/dev/null
head -c 1048576 /dev/zero > "$up/www/1m"
up_port=$(free_port)
cat > "$up/nginx.conf" <<EOF
worker_processes 4;
daemon off;
pid $up/nginx.pid;
error_log $up/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 10000000;
  keepalive_timeout 300s;
  server {
    listen 127.0.0.1:$up_port ssl;
    ssl_protocols TLSv1.3;
    ssl_certificate $up/cert.pem;
    ssl_certificate_key $up/key.pem;
    root $up/www;
    location = /small { default_type text/plain; return 200 "ok"; }
  }
}
EOF
nginx -c "$up/nginx.conf" -e "$up/error.log" &
pids+=($!)
wait_port "$up_port"
target="127.0.0.1:$up_port"

declare -A result
# run NAME PID PORT AUTH CA: every mode against one proxy. Idle memory comes
# first, while the proxy's heaps hold no memory freed by the heavier modes.
run() {
  local name=$1 pid=$2 port=$3 auth=$4 ca=$5 mode line
  line=$("$driver" --proxy "$port" --auth "$auth" --target "$target" --ca "$ca" --pid "$pid" --mode idle \
    --idle-tunnels "$IDLE")
  echo "  $name: $line" >&2
  result[$name,idle]=$(sed -n 's/.* rss_per_tunnel_kib=\([0-9.-]*\).*/\1/p' <<<"$line")
  result[$name,idle_all]=$(sed -n 's/.* rss_per_tunnel_all_kib=\([0-9.-]*\).*/\1/p' <<<"$line")
  for mode in tunnels keepalive bodies; do
    line=$("$driver" --proxy "$port" --auth "$auth" --target "$target" --ca "$ca" --pid "$pid" --mode "$mode" \
      --concurrency "$CONCURRENCY" --seconds "$SECONDS_PER")
    echo "  $name: $line" >&2
    result[$name,$mode]=$(sed -n 's/.*per_core_s=\([0-9.]*\).*/\1/p' <<<"$line")
  done
}
names=()
auth_value="Basic $(printf 'ostrelan:token' | base64)"

# ---- ours, no gate
mkfifo "$work/host.in"
"$host_bin" --roots "$up/ca-cert.pem" < "$work/host.in" > "$work/host.out" 2> "$work/host.err" &
host_pid=$!
pids+=($host_pid)
exec 7>"$work/host.in"
for _ in $(seq 1 100); do grep -q '^port=' "$work/host.out" 2>/dev/null && break; sleep 0.1; done
host_port=$(sed -n 's/^port=\([0-9]*\) .*/\1/p' "$work/host.out")
host_ca=$(sed -n 's/.* ca=//p' "$work/host.out")
run "ours (no gate)" "$host_pid" "$host_port" "$auth_value" "$host_ca"
names+=("ours (no gate)")
exec 7>&-

# ---- ours, the real binary after init against the test gate
if [[ -x "$binary" && "${SKIP_BINARY:-0}" != 1 ]]; then
  dir="$work/install"
  mkdir -m 0755 "$dir"
  install -m 0755 "$binary" "$dir/ostrelan-proxy"
  /usr/bin/python3 "$root/tests/support/test_gate.py" serve --state "$work/gate" --ca "$work/gate-ca" \
    --enrolment "$work/enrolment.json" --processes "$GATE_PROCESSES" > "$work/gate.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do [[ -s "$work/enrolment.json" ]] && break; sleep 0.1; done
  field() { /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$work/enrolment.json" "$1"; }
  printf '%s\n%s\n' "$(field blob)" "$(field key)" |
    OSTRELAN_PROXY_CONFIRM_VAULT="$(field host)" "$dir/ostrelan-proxy" init > /dev/null
  install -m 0600 /dev/null "$dir/proxy-allow-private"
  cat "$work/gate-ca/ca-cert.pem" "$up/ca-cert.pem" > "$work/roots.pem"
  bin_port=$(free_port)
  OSTRELAN_PROXY_PORT=$bin_port SSL_CERT_FILE="$work/roots.pem" env -u SSL_CERT_DIR "$dir/ostrelan-proxy" serve \
    > "$work/serve.out" 2> "$work/serve.err" &
  bin_pid=$!
  pids+=($bin_pid)
  wait_port "$bin_port"
  "$dir/ostrelan-proxy" ca > "$work/bin-ca.pem"
  run "ours (binary)" "$bin_pid" "$bin_port" "Basic $(printf 'ostrelan:%s' "$(cat "$dir/proxy-auth")" | base64 -w0)" \
    "$work/bin-ca.pem"
  names+=("ours (binary)")
fi

# ---- squid in ssl-bump mode
if command -v squid >/dev/null && [[ -x /usr/lib/squid/security_file_certgen ]]; then
  sq="$work/squid"
  mkdir -p "$sq"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=bench squid CA" \
    -keyout "$sq/ca-key.pem" -out "$sq/ca-cert.pem" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  /usr/lib/squid/security_file_certgen -c -s "$sq/ssl_db" -M 16MB > /dev/null
  printf 'ostrelan:%s\n' "$(openssl passwd -apr1 token)" > "$sq/passwd"
  sq_port=$(free_port)
  cat > "$sq/squid.conf" <<EOF
http_port 127.0.0.1:$sq_port ssl-bump generate-host-certificates=on dynamic_cert_mem_cache_size=16MB tls-cert=$sq/ca-cert.pem tls-key=$sq/ca-key.pem
sslcrtd_program /usr/lib/squid/security_file_certgen -s $sq/ssl_db -M 16MB
sslcrtd_children 4
ssl_bump bump all
tls_outgoing_options cafile=$up/ca-cert.pem
auth_param basic program /usr/lib/squid/basic_ncsa_auth $sq/passwd
auth_param basic credentialsttl 2 hours
acl authed proxy_auth REQUIRED
acl SSL_ports port $up_port
acl CONNECT method CONNECT
http_access allow authed
http_access deny all
cache deny all
cache_mem 8 MB
access_log none
cache_store_log none
cache_log $sq/cache.log
pid_filename $sq/squid.pid
coredump_dir $sq
max_filedescriptors 8192
shutdown_lifetime 0 seconds
EOF
  chown -R proxy:proxy "$sq" 2>/dev/null || true
  squid -N -f "$sq/squid.conf" 2> "$sq/stderr" &
  sq_pid=$!
  pids+=($sq_pid)
  wait_port "$sq_port"
  run "squid" "$sq_pid" "$sq_port" "$auth_value" "$sq/ca-cert.pem"
  names+=("squid")
fi

# ---- the table
table="$work/table.md"
{
  echo "Measured $(date -u +%Y-%m-%d) on $(nproc) cores, loopback, nginx TLS 1.3 upstream, concurrency $CONCURRENCY,"
  echo "$SECONDS_PER s per figure; work per CPU-second of the proxy's own process; RSS growth per idle tunnel after one GET,"
  echo "measured first, right after a short warm-up: over all $IDLE tunnels, opened in two batches, and over the second batch."
  echo
  echo "| proxy | tunnels per core-s (1 request each) | keep-alive requests per core-s | 1 MiB bodies, MB per core-s | RSS per idle tunnel, all (KiB) | RSS per idle tunnel, second batch (KiB) |"
  echo "|---|---|---|---|---|---|"
  for n in "${names[@]}"; do
    mb=$(awk -v b="${result[$n,bodies]}" 'BEGIN { printf "%.0f", b / 1e6 }')
    echo "| $n | ${result[$n,tunnels]} | ${result[$n,keepalive]} | $mb | ${result[$n,idle_all]} | ${result[$n,idle]} |"
  done
  if [[ -n "${result[squid,tunnels]:-}" ]]; then
    echo
    echo "Ratios to squid (work: higher is better; memory, over all idle tunnels: lower is better)"
    echo
    echo "| proxy | tunnels | keep-alive | 1 MiB bodies | RSS per idle tunnel |"
    echo "|---|---|---|---|---|"
    for n in "${names[@]}"; do
      awk -v n="$n" -v t="${result[$n,tunnels]}" -v k="${result[$n,keepalive]}" -v b="${result[$n,bodies]}" \
        -v i="${result[$n,idle_all]}" -v st="${result[squid,tunnels]}" -v sk="${result[squid,keepalive]}" \
        -v sb="${result[squid,bodies]}" -v si="${result[squid,idle_all]}" \
        'BEGIN { printf "| %s | %.2f | %.2f | %.2f | %.2f |\n", n, t/st, k/sk, b/sb, (si > 0 ? i/si : 0) }'
    done
  fi
} > "$table"
cat "$table"
if [[ -n "${OUT:-}" ]]; then
  mkdir -p "$OUT"
  stamp=$(date -u +%Y-%m-%d)
  cp "$table" "$OUT/compare-$stamp.md"
  if [[ -n "${result[squid,tunnels]:-}" ]]; then
    /usr/bin/python3 "$root/bench/plot_ratios.py" "$table" "$OUT/compare-$stamp.png" || echo "no plot (python3-matplotlib?)" >&2
  fi
fi
