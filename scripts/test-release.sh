#!/usr/bin/env bash
# Builds everything as it ships (Release: -O3, no sanitizers) with the tests
# in build-release/ and runs the test suites there. A fault that shows only
# when the code is fast (a time that rounds to zero, a race the sanitizers
# slow away) fails here. Exits non-zero on any failure.
#
#   scripts/test-release.sh [ctest arguments...]
#
# VELKOR_RELEASE_BUILD_DIR names another build directory, VELKOR_JOBS the
# build's and ctest's parallelism (default: the machine's cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

build=${VELKOR_RELEASE_BUILD_DIR:-build-release}
jobs=${VELKOR_JOBS:-$(nproc 2>/dev/null || echo 2)}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKOR_SANITIZE=OFF -DVELKOR_BUILD_TESTS=ON
cmake --build "$build" -j "$jobs"

ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
