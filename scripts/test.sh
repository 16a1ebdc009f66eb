#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UBSan in
# build-test/ and runs the test suites. Exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

build=${VELKOR_TEST_BUILD_DIR:-build-test}
jobs=${VELKOR_JOBS:-$(nproc 2>/dev/null || echo 2)}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELKOR_SANITIZE=ON
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
# A library's own known leak (see the file) is not reported as ours.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan-suppressions.txt}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
rc=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@" || rc=$?
if [ "$rc" -ne 0 ]; then
    # The suites' output is long: name the failed cases last, where a log's
    # tail shows them.
    log="$build/Testing/Temporary/LastTest.log"
    echo "Failures:"
    grep -h -A4 ': Failure$' "$log" 2>/dev/null | cut -c1-200 | head -40 || true
    echo "Failed test cases:"
    grep -h '^\[  FAILED  \] [A-Za-z_0-9/]*\.[A-Za-z_0-9/]*' \
        "$log" 2>/dev/null | sort -u || true
fi
exit "$rc"
