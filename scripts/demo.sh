#!/usr/bin/env bash
# Runs the proxy's main job from a fresh temporary install directory.
set -euo pipefail

binary=${1:?usage: demo.sh path/to/ostrelan-proxy}
dir=$(mktemp -d /tmp/ostrelan-demo.XXXXXX)
trap 'rm -rf "$dir"' EXIT
chmod 0755 "$dir"
install -m 0755 "$binary" "$dir/ostrelan-proxy"

echo "== install directory: $dir"
echo "== ostrelan-proxy version"
"$dir/ostrelan-proxy" version

echo "== ostrelan-proxy ca"
"$dir/ostrelan-proxy" ca > "$dir/ca.pem"
cat "$dir/ca.pem"
echo "== openssl x509 -noout -subject -dates (the CA certificate)"
openssl x509 -in "$dir/ca.pem" -noout -subject -dates
