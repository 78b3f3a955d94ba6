#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each one.
#   scripts/fuzz.sh [seconds per target] [parallel jobs]
# Defaults: 300 s per target, 2 targets at a time. Builds in build/fuzz (or
# $VYO_FUZZ_BUILD_DIR). New inputs found are kept in build/fuzz/corpus/, the
# committed seeds in fuzz/corpus/ are only read. A crash leaves its input in
# build/fuzz/findings/; copy it to fuzz/regressions/<target>/ under a name that
# says what it broke once the fault is mended.
# Prints one line per target: executions, corpus size and the outcome, and
# writes the same to build/fuzz/fuzz-summary.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
jobs=${2:-2}
build=${VYO_FUZZ_BUILD_DIR:-build/fuzz}
san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DVYO_BUILD_FUZZ=ON -DVYO_BUILD_TESTS=OFF -DVYO_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link $san" \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $san" \
    -DCMAKE_EXE_LINKER_FLAGS="$san" -DCMAKE_SHARED_LINKER_FLAGS="$san" >/dev/null
fi
cmake --build "$build" --target vyo_fuzz_all -j "$(nproc)"

targets=$(cd "$build/fuzz/bin" && ls fuzz_* | sort)
mkdir -p "$build/findings" "$build/logs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

run_one() {
  local t=$1 corpus="$build/corpus/$1" regress="fuzz/regressions/$1"
  mkdir -p "$corpus"
  # The regressions first: each must pass as a plain input before fuzzing.
  if [ -d "$regress" ] && [ -n "$(ls -A "$regress")" ]; then
    if ! "$build/fuzz/bin/$t" -runs=0 "$regress"/* >"$build/logs/$t.regressions.log" 2>&1; then
      echo "$t: REGRESSION FAILED (see $build/logs/$t.regressions.log)"
      tail -40 "$build/logs/$t.regressions.log" >&2; return 1
    fi
  fi
  local rc=0
  "$build/fuzz/bin/$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$t-" "$corpus" $( [ -d "fuzz/corpus/$t" ] && echo "fuzz/corpus/$t") >"$build/logs/$t.log" 2>&1 || rc=$?
  local execs units
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$t.log" | tail -1)
  units=$(ls "$corpus" | wc -l)
  if [ $rc -eq 0 ]; then
    echo "$t: ${execs:-?} executions in ${seconds} s, no findings (working corpus: $units inputs)"
  else
    echo "$t: FINDING after ${execs:-?} executions (see $build/logs/$t.log and $build/findings/)"
    tail -60 "$build/logs/$t.log" >&2; return 1
  fi
}
export -f run_one
export build seconds

status=0
printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'run_one {}' >"$build/fuzz-summary.txt" || status=$?
sort "$build/fuzz-summary.txt"
exit $status
