#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (address and undefined
# behaviour sanitizers) in fuzz-build/ and runs each of them, or the one named,
# for a number of seconds (default 60).
#
#   scripts/fuzz.sh                      every target, 60 s each
#   scripts/fuzz.sh 300                  every target, 300 s each
#   scripts/fuzz.sh robot_kinematics 600 one target (fuzz_robot_kinematics works too)
#
# Per target <name> under fuzz-build/:
#   corpus/<name>/     the growing corpus (seeded from fuzz/corpus/<name>/ when present)
#   artifacts/<name>/  inputs that crashed, hung, leaked or broke a property
#   run/<name>/        working directory (the controller's log files go here)
#   logs/<name>.log    libFuzzer's output
# fuzz/<name>.dict is passed as the dictionary when present. Extra libFuzzer
# options can be given in FUZZ_OPTIONS (e.g. FUZZ_OPTIONS="-jobs=4 -workers=4");
# FUZZ_JOBS limits the parallel build jobs (default: every processor);
# FUZZ_TIMEOUT the seconds one input may run before it counts as a hang
# (default 300, generous so that a loaded machine is not taken for one). Several
# runs may be started at once: they build one after the other.
# Exits non-zero when a target found something or could not run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/fuzz-build"

seconds=60
only=""
for arg in "$@"; do
  case "$arg" in
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *[!0-9]*|"") only=${arg#fuzz_} ;;
    *) seconds=$arg ;;
  esac
done

# clang with libFuzzer and the sanitizer runtimes: Debian 12 ships clang 14,
# whose runtimes come in libclang-rt-14-dev. Missing packages are installed
# (as root, or through sudo) when apt-get is there.
find_clang() {
  for version in "" -16 -15 -14; do
    if command -v "clang++$version" >/dev/null 2>&1 && command -v "clang$version" >/dev/null 2>&1; then
      cc="clang$version"; cxx="clang++$version"; return 0
    fi
  done
  return 1
}
links_fuzzer() {
  local probe
  probe=$(mktemp -d)
  printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
    'extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }' >"$probe/probe.cpp"
  "$cxx" -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1
  local status=$?
  rm -rf "$probe"
  return $status
}
if ! find_clang || ! links_fuzzer; then
  if command -v apt-get >/dev/null 2>&1; then
    sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    echo "fuzz: installing clang and its fuzzer runtime (clang libclang-rt-14-dev)" >&2
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends clang libclang-rt-14-dev \
      </dev/null >&2 || true
  fi
  if ! find_clang || ! links_fuzzer; then
    echo "fuzz: clang++ with libFuzzer is needed; install clang and libclang-rt-14-dev (Debian 12)." >&2
    exit 2
  fi
fi

mkdir -p "$build"
(
  flock 9
  CC=$cc CXX=$cxx cmake -S "$root" -B "$build" -G Ninja \
    -DVELKOR_BUILD_FUZZ=ON -DVELKOR_BUILD_TESTS=OFF -DVELKOR_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j "${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}"
) 9>"$build/.build-lock"

targets=()
for src in "$root"/fuzz/*.cpp; do
  name=$(basename "$src" .cpp)
  if [ -z "$only" ] || [ "$only" = "$name" ]; then targets+=("$name"); fi
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no target named '$only' (fuzz/$only.cpp does not exist)" >&2
  exit 2
fi

# The storage readers sync every file they write; on a memory file system that
# costs nothing, so their targets run several times faster.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi
# libFuzzer's timeout is the hang detector: an input still running after it
# is reported. It measures wall time, so it must hold when the run shares a
# busy machine at low priority: under 16 processor-bound jobs on 8 cores a
# niced target that takes milliseconds per input was seen to take 30 s
# (a burst of starvation, not a hang). A hang still ends the run with a
# timeout report, only later.
timeout=${FUZZ_TIMEOUT:-300}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

failed=()
for name in "${targets[@]}"; do
  corpus="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  workdir="$build/run/$name"
  log="$build/logs/$name.log"
  mkdir -p "$corpus" "$artifacts" "$workdir" "$(dirname "$log")"
  options=(-max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$artifacts/")
  if [ -f "$root/fuzz/$name.dict" ]; then options+=(-dict="$root/fuzz/$name.dict"); fi
  seeds=()
  if [ -d "$root/fuzz/corpus/$name" ]; then seeds+=("$root/fuzz/corpus/$name"); fi

  echo "== fuzz_$name: ${seconds}s, corpus $corpus"
  status=0
  # shellcheck disable=SC2086
  (cd "$workdir" && exec "$build/fuzz/fuzz_$name" "${options[@]}" ${FUZZ_OPTIONS:-} "$corpus" "${seeds[@]}") \
    >"$log" 2>&1 || status=$?

  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  units=$(find "$corpus" -type f | wc -l)
  if [ "$status" -eq 0 ]; then
    echo "   ok: ${runs:-?} runs, ${speed:-?} exec/s, corpus $units inputs"
  else
    failed+=("$name")
    echo "   FOUND SOMETHING (exit $status): ${runs:-?} runs, ${speed:-?} exec/s; log $log"
    grep -E '^(==[0-9]+==|SUMMARY|[^ ]*: property violated)|artifact_prefix|Test unit written' "$log" | head -n 20 || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}; reproduce with fuzz-build/fuzz/fuzz_<name> <artifact>" >&2
  exit 1
fi
echo "fuzz: no findings"
