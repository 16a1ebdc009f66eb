#!/usr/bin/env bash
# Installs what is missing, builds the controller and starts it in simulation.
# It runs in <build>/run/, a copy of demo/ made when that folder is missing
# (delete it to start afresh), so the tracked demo/ stays unwritten. The
# arguments go to the controller after "-s"; the exit code is the controller's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

build=${VELKOR_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"
build=$(cd "$build" && pwd)

# The CRI port as the controller takes it: the value of the last "--port".
port=3920
args=("$@")
for ((i = 0; i + 1 < ${#args[@]}; i++)); do
  if [ "${args[i]}" = "--port" ]; then port=${args[i + 1]}; fi
done

run="$build/run"
if [ ! -d "$run" ]; then
  cp -R demo "$run"
fi
echo "CRI server: 127.0.0.1 port $port"
echo "Working directory: $run"
cd "$run"
exec "$build/src/controller/velkor" -s "$@"
