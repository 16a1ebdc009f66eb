#!/usr/bin/env bash
# Installs the Debian packages the controller and its tests need, only those missing.
# Runs without a terminal; needs root or sudo.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libtinyxml2-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libssl-dev libjpeg62-turbo-dev zlib1g-dev
  libpaho-mqtt-dev libmodbus-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  liborocos-kdl-dev libeigen3-dev
  mosquitto openssl zip unzip
)
optional=(ccache rt-tests stress-ng) # rt-tests: cyclictest beside bench/timer_jitter; stress-ng: loaded test runs

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
for p in "${optional[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    if apt-cache show "$p" >/dev/null 2>&1; then missing+=("$p"); fi
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
