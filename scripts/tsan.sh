#!/usr/bin/env bash
# Builds everything but the benchmarks with ThreadSanitizer in build-tsan/ and
# runs the test suites. A data race, a lock-order inversion or a thread still
# running where it must not fails the suite (exit 66). Exits non-zero on any
# failure; the arguments go to ctest (e.g. -R '^apps$').
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

build=${VELKOR_TSAN_BUILD_DIR:-build-tsan}
jobs=${VELKOR_JOBS:-$(nproc 2>/dev/null || echo 2)}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELKOR_SANITIZE=thread -DVELKOR_BUILD_BENCH=OFF
cmake --build "$build" -j "$jobs"

# The suppressions name only libraries this project does not build (they are
# not instrumented, so the checker cannot see their own synchronisation).
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$root/scripts/tsan-suppressions.txt:second_deadlock_stack=1:exitcode=66}
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
