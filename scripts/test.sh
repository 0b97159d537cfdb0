#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the Release build, then the Windows
# build under Wine (scripts/windows-test.sh), then the ASan+UBSan build (which also builds the
# fuzzers), then the threaded suites under TSan, then each fuzzer for a short run.
# WEXA_FUZZ_SECONDS sets the fuzzing time per target (default 20; 0 skips fuzzing).
# Every test runs once and must pass. Only the few labelled `retry` (wexa_retry_tests, each
# with its reason in its CMakeLists.txt: timing that a loaded machine disturbs) run again when
# they fail, up to three times in all.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)

# Runs a build's tests: every test but the `retry` ones once, then those until one run passes.
# Arguments: the build folder, then further ctest options (time-out, label selection).
run_tests() {
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" -LE '^retry$' "$@"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" -L '^retry$' --repeat until-pass:3 \
    --no-tests=ignore "$@"
}

echo "== Release build"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
echo "== Release tests"
run_tests build/release --timeout 600

# The same sources for Windows, tested under Wine (skipped with a line where it cannot run).
scripts/windows-test.sh

echo "== ASan+UBSan build"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
echo "== ASan+UBSan tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_tests build/asan --timeout 900

# The suites whose code runs on several threads (connection groups, engine, index client,
# gateway workers, piece stores, platform threads, the manager's shared control client).
# Scripted tests (lower-case names, unlike the GoogleTest suites) need programs this stage does
# not build: the runs above have them.
echo "== TSan build"
tsan_suites=(peers server index gateway content platform manager)
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target "${tsan_suites[@]/%/_tests}"
echo "== TSan tests"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  run_tests build/tsan --timeout 900 -L "^($(IFS='|'; echo "${tsan_suites[*]}"))\$" -E '^[a-z]'

echo "== Fuzzers"
scripts/fuzz.sh build/asan "${WEXA_FUZZ_SECONDS:-20}"
