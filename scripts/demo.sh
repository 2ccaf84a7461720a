#!/usr/bin/env bash
# Runs the proxy's whole road from a fresh temporary install directory, all on
# 127.0.0.1: the test vault gate (tests/support/test_gate.py), `init`, `serve`,
# a loopback HTTPS upstream that echoes what it receives, and curl as the agent.
# It ends by itself and leaves nothing running.
set -euo pipefail

binary=${1:?usage: demo.sh path/to/ostrelan-proxy}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/ostrelan-demo.XXXXXX)
dir="$work/install"
gate_pid=
upstream_pid=
serve_pid=

# Sends a signal, then waits for the process for at most about five seconds
# before killing it outright.
stop() {
  local pid=$1 signal=$2
  [[ -n "$pid" ]] || return 0
  kill "-$signal" "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    echo "process $pid did not end after SIG$signal; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  if ((status != 0)) && [[ -s "$work/serve.err" && -n "$serve_pid" ]]; then
    echo "== serve's standard error so far:" >&2
    cat "$work/serve.err" >&2
  fi
  # serve first, with Ctrl-C's signal, so that it winds down as a user would see it.
  stop "$serve_pid" INT
  stop "$upstream_pid" TERM
  stop "$gate_pid" TERM
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Waits at most ten seconds for a file to hold a line matching a pattern while
# the process that writes it is still alive.
wait_for_line() {
  local file=$1 pattern=$2 pid=$3 what=$4
  for _ in $(seq 1 100); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q -- "$pattern" "$file" 2>/dev/null && return 0
  echo "$what did not start" >&2
  cat "$file" >&2 || true
  return 1
}
free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

mkdir -m 0755 "$dir"
install -m 0755 "$binary" "$dir/ostrelan-proxy"

echo "== install directory: $dir"
echo "== ostrelan-proxy version"
"$dir/ostrelan-proxy" version

echo "== ostrelan-proxy ca"
"$dir/ostrelan-proxy" ca > "$work/ca.pem"
cat "$work/ca.pem"
echo "== openssl x509 -noout -subject -dates (the CA certificate)"
openssl x509 -in "$work/ca.pem" -noout -subject -dates

echo "== a test vault gate on 127.0.0.1, which also mints the enrolment blob and key"
/usr/bin/python3 "$root/tests/support/test_gate.py" serve --state "$work/gate" --ca "$work/gate-ca" \
  --enrolment "$work/enrolment.json" > "$work/gate.out" &
gate_pid=$!
for _ in $(seq 1 100); do [[ -s "$work/enrolment.json" ]] && break; sleep 0.1; done
[[ -s "$work/enrolment.json" ]] || { echo "the test gate did not start" >&2; exit 1; }
field() { /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$work/enrolment.json" "$1"; }
host=$(field host)
echo "gate: https://$host/gate"

echo "== printf '%s\\n%s\\n' BLOB KEY | OSTRELAN_PROXY_CONFIRM_VAULT=$host ostrelan-proxy init"
printf '%s\n%s\n' "$(field blob)" "$(field key)" | OSTRELAN_PROXY_CONFIRM_VAULT="$host" "$dir/ostrelan-proxy" init
ls -l "$dir/ostrelan.conf"

echo "== ostrelan-proxy init, a second time (refused: the configuration exists)"
"$dir/ostrelan-proxy" init < /dev/null 2>&1 || echo "(exit status $?)"

echo "== a loopback HTTPS upstream that echoes what it receives, its certificate from a demo CA (openssl CLI)"
up="$work/upstream"
mkdir "$up"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=ostrelan demo upstream CA" -keyout "$up/ca-key.pem" -out "$up/ca-cert.pem" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$up/key.pem" -out "$up/req.pem" 2>/dev/null
printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
  "extendedKeyUsage=serverAuth" "subjectAltName=IP:127.0.0.1" "subjectKeyIdentifier=hash" \
  "authorityKeyIdentifier=keyid" > "$up/leaf.ext"
openssl x509 -req -in "$up/req.pem" -CA "$up/ca-cert.pem" -CAkey "$up/ca-key.pem" -CAcreateserial -days 1 \
  -extfile "$up/leaf.ext" -out "$up/cert.pem" 2>/dev/null
openssl x509 -in "$up/cert.pem" -noout -subject -issuer -ext subjectAltName
/usr/bin/python3 "$root/scripts/demo_upstream.py" "$up/cert.pem" "$up/key.pem" > "$up/port" &
upstream_pid=$!
wait_for_line "$up/port" '^[0-9]' "$upstream_pid" "the echo upstream"
upstream_port=$(head -n 1 "$up/port")
upstream="https://127.0.0.1:$upstream_port"
echo "upstream: $upstream/"

echo "== the vault's entries (control.json of the test gate)"
# "Echo" may be released to the upstream only: its urls name it. "api-key" is a
# tier-2 field: the vault sends it sealed and the proxy opens it itself.
# "Elsewhere" is bound to another host.
cat > "$work/gate/control.json.tmp" <<JSON
{"entries": [
  {"entry_id": "e1", "title": "Echo",
   "data": {"urls": ["$upstream/"],
            "fields": [{"label": "token", "value": "demo-bearer-s3cr3t", "tier": 1},
                       {"label": "api-key", "seal": "demo-tier2-k3y", "tier": 2}]}},
  {"entry_id": "e2", "title": "Elsewhere",
   "data": {"urls": ["https://elsewhere.example/"],
            "fields": [{"label": "token", "value": "elsewhere-s3cr3t", "tier": 1}]}}
]}
JSON
mv "$work/gate/control.json.tmp" "$work/gate/control.json"
cat "$work/gate/control.json"

echo "== touch proxy-allow-private; chmod 600 (owner-only opt-in: loopback and private destinations are blocked without it)"
install -m 0600 /dev/null "$dir/proxy-allow-private"

port=$(free_port)
cat "$work/gate-ca/ca-cert.pem" "$up/ca-cert.pem" > "$work/roots.pem"
echo "== OSTRELAN_PROXY_PORT=$port SSL_CERT_FILE=roots.pem ostrelan-proxy serve   (roots: the gate's CA and the upstream's)"
OSTRELAN_PROXY_PORT=$port SSL_CERT_FILE="$work/roots.pem" env -u SSL_CERT_DIR "$dir/ostrelan-proxy" serve \
  > "$work/serve.out" 2> "$work/serve.err" &
serve_pid=$!
wait_for_line "$work/serve.out" 'export HTTPS_PROXY=' "$serve_pid" "ostrelan-proxy serve"
cat "$work/serve.out"

proxy="http://ostrelan:$(cat "$dir/proxy-auth")@127.0.0.1:$port"
agent() { curl -sS --max-time 20 --suppress-connect-headers --proxy "$proxy" --cacert "$work/ca.pem" "$@"; }

echo
echo "== the agent's request, holding references only:"
echo "   curl --proxy http://ostrelan:\$(cat proxy-auth)@127.0.0.1:$port --cacert ca.pem \\"
echo "     -H 'Authorization: Bearer ostrelan://Echo/token' -H 'X-Api-Key: ostrelan://Echo/api-key' \\"
echo "     --data 'hello' $upstream/v1/items?page=1"
echo "== what the upstream received:"
agent -H 'Authorization: Bearer ostrelan://Echo/token' -H 'X-Api-Key: ostrelan://Echo/api-key' \
  --data 'hello' "$upstream/v1/items?page=1" > "$work/received"
sed 's/^/   | /' "$work/received"
echo
if ! grep -q '^Authorization: Bearer demo-bearer-s3cr3t$' "$work/received" ||
   ! grep -q '^X-Api-Key: demo-tier2-k3y$' "$work/received"; then
  echo "the upstream did not receive the injected credentials" >&2
  exit 1
fi
echo "   (the secrets came from the vault through the proxy; the agent's request held only the references)"
echo

echo "== a refused request: 'Elsewhere' is bound to elsewhere.example, not to 127.0.0.1"
echo "   curl ... -H 'Authorization: Bearer ostrelan://Elsewhere/token' $upstream/v1/items"
agent -i -H 'Authorization: Bearer ostrelan://Elsewhere/token' "$upstream/v1/items" | sed 's/^/   | /'
echo
echo "== the proxy's log line (standard error of serve):"
for _ in $(seq 1 50); do grep -q 'injection failed' "$work/serve.err" && break; sleep 0.1; done
grep 'injection failed' "$work/serve.err" | sed 's/^/   | /' || echo "(no log line)"

echo "== Ctrl-C (SIGINT) to serve; the echo upstream and the gate end after it"
stop "$serve_pid" INT
serve_pid=
echo "== everything serve wrote to standard error:"
sed 's/^/   | /' "$work/serve.err"
for secret in demo-bearer-s3cr3t demo-tier2-k3y elsewhere-s3cr3t; do
  if grep -q -- "$secret" "$work/serve.out" "$work/serve.err"; then
    echo "a secret reached serve's output" >&2
    exit 1
  fi
done
echo "== no secret appears in anything serve printed"
