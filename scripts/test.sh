#!/usr/bin/env bash
# Usage: scripts/test.sh
#
# Runs every test on a fresh machine: installs what is missing, builds the
# optimised binary and the tests, runs them, checks the sources against
# .clang-format and .clang-tidy, then builds and runs the whole suite again
# under AddressSanitizer and UndefinedBehaviorSanitizer, and the HTTP server's
# tests under ThreadSanitizer.
set -euo pipefail
case ${1:-} in -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;; esac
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
# server's own tests ...
echo "== thread sanitizer build and tests"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"
# ... and the HTTP process tests (load, cancellations, slow and stalled
# peers, SIGTERM) against the thread sanitizer's build of the server.
echo "== HTTP process tests against the thread sanitizer's server"
(cd tests/process &&
  VK_BINARY="$PWD/../../build-tsan/vk-service-mcp-server" VK_SOURCE_DIR="$PWD/../.." VK_BUILD_DIR="$PWD/../../build" \
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" PYTHONDONTWRITEBYTECODE=1 \
    python3 -m unittest test_http test_http_cancellation test_http_limits test_stalled_stderr test_containment)

echo "== first run"
scripts/first-run.sh >/dev/null

echo "== fuzzing, forty seconds a target"
scripts/fuzz.sh 40
echo "== all tests passed"
