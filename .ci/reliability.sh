#!/usr/bin/env bash
# Reliability checks, after the main test suite:
#   1. the whole test suite built with AddressSanitizer + UndefinedBehaviorSanitizer;
#   2. the concurrency tests built with ThreadSanitizer;
#   3. each fuzz harness (clang, libFuzzer, ASan + UBSan) for a bounded time.
# Any sanitizer report, failed property or failed test fails the script.
#
# Environment:
#   GRAVITY_FORWARD_FUZZ_SECONDS  time per harness (default 60)
#   GRAVITY_FORWARD_RELIABILITY_BUILD  where the three build trees go
#                                      (default build-reliability)
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz_seconds=${GRAVITY_FORWARD_FUZZ_SECONDS:-60}
root=${GRAVITY_FORWARD_RELIABILITY_BUILD:-build-reliability}
jobs=$(nproc 2>/dev/null || echo 2)
start=$(date +%s)
stage() { echo "== $1 ($(( $(date +%s) - start )) s)"; }

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

common=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGRAVITY_FORWARD_BUILD_BENCH=OFF
        -DGRAVITY_FORWARD_BUILD_EXAMPLES=OFF)

stage "AddressSanitizer + UndefinedBehaviorSanitizer: whole suite"
cmake -S . -B "$root/asan" "${common[@]}" -DGRAVITY_FORWARD_SANITIZE=address >/dev/null
cmake --build "$root/asan" -j "$jobs"
ctest --test-dir "$root/asan" --output-on-failure -j "$jobs" -LE '^python$'
# The Python package's tests run the project's interpreter, which is not
# instrumented: it needs the sanitizer run time preloaded, and its own
# allocations are not the library's leaks.
LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  ctest --test-dir "$root/asan" --output-on-failure -j "$jobs" -L '^python$'

stage "ThreadSanitizer: concurrency tests"
cmake -S . -B "$root/tsan" "${common[@]}" -DGRAVITY_FORWARD_SANITIZE=thread >/dev/null
cmake --build "$root/tsan" -j "$jobs" --target test_concurrency test_sensitivity test_row_products test_fft_rows
ctest --test-dir "$root/tsan" --output-on-failure -R 'Concurren|FftProducts\.WholeProducts'

stage "libFuzzer under AddressSanitizer + UndefinedBehaviorSanitizer: ${fuzz_seconds} s per harness"
cmake -S . -B "$root/fuzz" "${common[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DGRAVITY_FORWARD_SANITIZE=address -DGRAVITY_FORWARD_FUZZ=ON >/dev/null
harnesses=(prism sensitivity sensitivity_wide accurate)
cmake --build "$root/fuzz" -j "$jobs" --target "${harnesses[@]/#/fuzz_}"
pids=()
for harness in "${harnesses[@]}"; do
  work="$root/fuzz/run/$harness"
  rm -rf "$work" && mkdir -p "$work/corpus" "$work/artifacts"
  # New inputs go to the scratch corpus; the committed seeds are only read.
  "$root/fuzz/tests/fuzz_$harness" -max_total_time="$fuzz_seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
      "$work/corpus" "tests/fuzz/corpus/$harness" >"$work/log" 2>&1 &
  pids+=($!)
done
status=0
for n in "${!harnesses[@]}"; do
  harness=${harnesses[$n]}
  if ! wait "${pids[$n]}"; then
    status=1
    echo "fuzz_$harness FAILED; its log:"
    grep -v -E '^#[0-9]+' "$root/fuzz/run/$harness/log" | tail -60
    ls "$root/fuzz/run/$harness/artifacts"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$root/fuzz/run/$harness/log")
  echo "fuzz_$harness: ${runs:-?} inputs in ${fuzz_seconds} s" \
       "($(( ${runs:-0} * 60 / fuzz_seconds )) per minute)"
done
[ $status = 0 ] || exit 1

stage "reliability checks passed"
