#!/usr/bin/env bash
# Installs what building, testing and the demo need on Debian 12, skipping what is there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ccache
  clang-14 libclang-rt-14-dev
  libssl-dev libboost1.81-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl openssl python3 python3-cryptography python3-dissononce
  python3-requests python3-httpx  # the Python agents of the client tests
)

# Node and npm for the Node agent test; the commands may come from another source than Debian's packages.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Node agent test's packages, pinned by the committed lock file, into tests/support/node/node_modules.
node_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/support/node"
wanted=$(node -p "require('$node_dir/package-lock.json').packages['node_modules/undici'].version")
have=$(node -p "try { require('$node_dir/node_modules/undici/package.json').version } catch { '' }")
if [[ "$have" != "$wanted" ]]; then
  echo "installing undici $wanted for the Node agent test"
  (cd "$node_dir" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
fi
