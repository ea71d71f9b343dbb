#!/usr/bin/env bash
# Runs every test on a fresh machine: installs what is missing, builds the
# optimised binary and the tests, runs them, checks the sources against
# .clang-format and .clang-tidy, then builds and runs the whole suite again
# under AddressSanitizer and UndefinedBehaviorSanitizer, and the HTTP server's
# tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build-store.sh

# The builds are the presets in CMakePresets.json: release into build/,
# asan into build-asan/ (its preset also sets the sanitizers' options for the
# build, which runs the test binaries to list their tests, and for the tests).
jobs=$(nproc)
run_suite() {
  local preset=$1
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
}

echo "== release build and tests"
run_suite release

echo "== format and static checks"
scripts/lint.sh build

echo "== sanitizer build and tests"
run_suite asan

# The code that serves requests at once, under ThreadSanitizer: the HTTP
# server's own tests (a child process started with clone(CLONE_VM) is beyond
# what the thread sanitizer can follow, so the service runs are not in it).
echo "== thread sanitizer build and tests"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"

echo "== first run"
scripts/first-run.sh >/dev/null

echo "== fuzzing, forty seconds a target"
scripts/fuzz.sh 40
echo "== all tests passed"
