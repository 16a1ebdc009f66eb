#!/usr/bin/env bash
# Installs what is missing, builds the controller and starts it in simulation in demo/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

build=${VELKOR_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"

if [ ! -x "$build/src/master/velkor" ]; then
  echo "The controller is not built yet: there is no velkor executable."
  exit 0
fi

cd demo
exec "$root/$build/src/master/velkor" --simulate "$@"
