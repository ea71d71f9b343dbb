#!/usr/bin/env bash
# Runs every test on a fresh machine: installs what is missing, builds the
# optimised binary and the tests, runs them, checks the sources against
# .clang-format and .clang-tidy, then builds and runs the whole suite again
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build-store.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900
}

echo "== release build and tests"
run_suite build -DCMAKE_BUILD_TYPE=Release

echo "== format and static checks"
scripts/lint.sh build

echo "== sanitizer build and tests"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
run_suite build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVK_SANITIZE=ON
unset ASAN_OPTIONS UBSAN_OPTIONS

echo "== first run"
scripts/first-run.sh >/dev/null

echo "== fuzzing, one minute a target"
scripts/fuzz.sh 60
echo "== all tests passed"
