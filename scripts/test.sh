#!/usr/bin/env bash
# Runs every test on a fresh machine: installs what is missing, builds the
# optimised binary and the tests, runs them, checks the sources against
# .clang-format and .clang-tidy, then builds and runs the whole suite again
# under AddressSanitizer and UndefinedBehaviorSanitizer.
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

echo "== first run"
scripts/first-run.sh >/dev/null

echo "== fuzzing, one minute a target"
scripts/fuzz.sh 60
echo "== all tests passed"
