#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the plain build, then
# AddressSanitizer with UndefinedBehaviorSanitizer, then ThreadSanitizer on the
# concurrency tests, then each fuzzer for a bounded time.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh
jobs=$(nproc)

stage() { echo "== $1 (at ${SECONDS}s)"; }
# The integration tests share one emulated controller and move megabytes
# through it in real time: two at a time, after the unit tests. BlueZ's
# emulator drops what a full socket does not take at once, so on a busy
# machine a transfer can stall through no fault of ours: a failed
# integration test is run again, up to three times in all.
run_tests() {
  ctest --test-dir "$1" -j"$jobs" -LE "integration|stress" --output-on-failure
  ctest --test-dir "$1" -j2 -L integration --repeat until-pass:3 --output-on-failure
}
stage "build and test"
# Unoptimised: the tests gain little from -O2, and it more than doubles the compile time.
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Debug
run_tests build

stage "AddressSanitizer + UndefinedBehaviorSanitizer"
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DPARLET_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-asan

stage "ThreadSanitizer (concurrency tests)"
bash scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=Debug -DPARLET_SANITIZE=thread \
  --target concurrency_tests
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
ctest --test-dir build-tsan -j"$jobs" -L concurrency -LE integration --output-on-failure
ctest --test-dir build-tsan -j2 -L integration-concurrency --repeat until-pass:3 --output-on-failure

if [ -f scripts/fuzz.sh ]; then
  stage "fuzzers"
  bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
fi
echo "== all tests passed in ${SECONDS}s"
