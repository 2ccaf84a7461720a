#!/usr/bin/env bash
# Runs the proxy's main job from a fresh temporary install directory, against
# the test vault gate on loopback (tests/support/test_gate.py).
set -euo pipefail

binary=${1:?usage: demo.sh path/to/ostrelan-proxy}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/ostrelan-demo.XXXXXX)
dir="$work/install"
gate_pid=
cleanup() {
  [[ -n "$gate_pid" ]] && kill "$gate_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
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
"$dir/ostrelan-proxy" init < /dev/null || echo "(exit status $?)"
