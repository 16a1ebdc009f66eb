#!/usr/bin/env bash
# The suite on a busy machine, for developers before they stop: stress-ng keeps
# twice as many CPU workers as the machine has cores busy while the whole suite
# runs N times (default 3) with AddressSanitizer and UBSan (scripts/test.sh,
# build-test/), N times with ThreadSanitizer (scripts/tsan.sh, build-tsan/)
# and N times as it ships, in Release (scripts/test-release.sh, build-release/).
# Ends with a summary of every failure: the tests that failed and how often,
# the suites that ended without a test's failure (a crash, a time-out) and the
# sanitizer reports. Exits non-zero when anything failed.
#
#   scripts/test-loaded.sh [N] [ctest arguments...]
#
# The logs stay in test-loaded/ (VELKOR_LOADED_LOG_DIR).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

runs=${1:-3}
if ! [[ "$runs" =~ ^[1-9][0-9]*$ ]]; then
  echo "test-loaded: the number of runs must be a whole number above 0, not \"$runs\"" >&2
  exit 2
fi
shift $(( $# > 0 ? 1 : 0 ))

bash scripts/install-deps.sh || exit 2
if ! command -v stress-ng >/dev/null 2>&1; then
  echo "test-loaded: stress-ng is missing (apt-get install stress-ng)" >&2
  exit 2
fi

logs=${VELKOR_LOADED_LOG_DIR:-$root/test-loaded}
rm -rf "$logs"
mkdir -p "$logs"
cores=$(nproc 2>/dev/null || echo 2)

# The builds first, without load: a build is no test.
echo "test-loaded: building (ASan, TSan and Release)"
bash scripts/test.sh -R '^layering$' >"$logs/build-asan.log" 2>&1 || { cat "$logs/build-asan.log"; exit 2; }
bash scripts/tsan.sh -R '^layering$' >"$logs/build-tsan.log" 2>&1 || { cat "$logs/build-tsan.log"; exit 2; }
bash scripts/test-release.sh -R '^layering$' >"$logs/build-release.log" 2>&1 || { cat "$logs/build-release.log"; exit 2; }

stress-ng --cpu $((2 * cores)) --timeout 0 --quiet &
stress=$!
trap 'kill "$stress" 2>/dev/null; wait "$stress" 2>/dev/null' EXIT
echo "test-loaded: stress-ng --cpu $((2 * cores)) (pid $stress) beside $runs runs of each build"

failed_runs=0
for ((run = 1; run <= runs; ++run)); do
  for kind in asan tsan release; do
    script=scripts/test.sh
    [ "$kind" = tsan ] && script=scripts/tsan.sh
    [ "$kind" = release ] && script=scripts/test-release.sh
    log="$logs/$kind-$run.log"
    started=$(date +%s)
    if bash "$script" "$@" >"$log" 2>&1; then result=passed; else result=FAILED; failed_runs=$((failed_runs + 1)); fi
    echo "test-loaded: $kind run $run of $runs $result ($(( $(date +%s) - started )) s, $log)"
  done
done

kill "$stress" 2>/dev/null
wait "$stress" 2>/dev/null
trap - EXIT

echo
echo "==== Summary: $runs loaded runs each of ASan, TSan and Release, $failed_runs failed ===="
summary() {
  local kind=$1
  local files=("$logs/$kind"-[0-9]*.log)
  # A test's own failure line carries its time: "[  FAILED  ] Suite.Name (12 ms)".
  local tests
  tests=$(grep -h -E '^\[  FAILED  \] [^ ]+ \([0-9]+ ms\)' "${files[@]}" 2>/dev/null |
            sed -E 's/^\[  FAILED  \] ([^ ]+) .*/\1/' | sort | uniq -c | sort -rn)
  # ctest's list of failed suites: a suite without a failed test crashed or timed out.
  local suites
  suites=$(grep -h -E '^[[:space:]]*[0-9]+ - [^ ]+ \(' "${files[@]}" 2>/dev/null |
             sed -E 's/^[[:space:]]*[0-9]+ - ([^ ]+) \((.*)\)$/\1 (\2)/' | sort | uniq -c | sort -rn)
  local reports
  reports=$(grep -h -o -E 'WARNING: ThreadSanitizer: [a-z -]+|ERROR: (AddressSanitizer|LeakSanitizer): [a-z-]+|runtime error: [^:]{0,60}' \
              "${files[@]}" 2>/dev/null | sort | uniq -c | sort -rn)
  echo "-- $kind"
  if [ -z "$tests$suites$reports" ]; then
    echo "   no failures"
    return
  fi
  [ -n "$tests" ] && { echo "   failed tests (times):"; echo "$tests" | sed 's/^/   /'; }
  [ -n "$suites" ] && { echo "   failed suites (times, how):"; echo "$suites" | sed 's/^/   /'; }
  [ -n "$reports" ] && { echo "   sanitizer reports (count):"; echo "$reports" | sed 's/^/   /'; }
}
summary asan
summary tsan
summary release
[ "$failed_runs" -eq 0 ]
