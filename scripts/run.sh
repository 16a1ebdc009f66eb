#!/usr/bin/env bash
# Installs what is missing, builds the controller and starts it in simulation.
# It runs in <build>/run/, a copy of demo/ made when that folder is missing
# (delete it to start afresh), so the tracked demo/ stays unwritten. The
# arguments go to the controller after "-s"; the exit code is the controller's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

# Only the controller program, in a build folder of its own: no tests, no benchmarks.
build=${VELKOR_BUILD_DIR:-build-run}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKOR_BUILD_TESTS=OFF -DVELKOR_BUILD_BENCH=OFF
cmake --build "$build" -j "${VELKOR_JOBS:-$(nproc 2>/dev/null || echo 2)}" --target velkor
build=$(cd "$build" && pwd)

# The CRI port as the controller takes it: the value of the last "--port".
port=3920
autodetect=0
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  if [ "${args[i]}" = "--port" ] && [ $((i + 1)) -lt ${#args[@]} ]; then port=${args[i + 1]}; fi
  if [ "${args[i]}" = "--autodetectport" ]; then autodetect=1; fi
done

run="$build/run"
if [ ! -d "$run" ]; then
  cp -R demo "$run"
fi
# The CRI server listens on every interface (0.0.0.0).
if [ "$autodetect" = 1 ]; then
  echo "CRI server: all interfaces, the first free port from $port (logged as \"CRIServerManager: port ...\")"
else
  echo "CRI server: all interfaces port $port"
fi
echo "Working directory: $run"
cd "$run"
exec "$build/src/controller/velkor" -s "$@"
