#!/usr/bin/env bash
# Usage: scripts/test.sh
#
# Runs every test on a fresh machine: installs what is missing, builds the
# optimised binary and the tests, runs them, checks the sources against
# .clang-format and .clang-tidy, then builds and runs the whole suite again
# under AddressSanitizer and UndefinedBehaviorSanitizer, and the HTTP server's
# tests under ThreadSanitizer, then fuzzes each target briefly.
#
# With VK_TEST_OVERLAP=1, steps that mostly wait (the process tests wait on
# servers, children and sleeps) run in the background beside steps that
# compute (builds, the static checks, the fuzzers), which run at a lower
# priority so that the waiting steps get the processor whenever they ask for
# it. Every step's wall time is printed at the end, also when a step fails.
set -euo pipefail
case ${1:-} in -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;; esac
cd "$(dirname "$0")/.."

jobs=$(nproc)
logs=build-logs
rm -rf "$logs"
mkdir -p "$logs"
started_at=$SECONDS
step_names=()
step_times=()
step_states=()

summary() {
  local status=$? i
  # A background step still running when the command stops is stopped too.
  for pid in "${!background_names[@]}"; do
    kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true
    step_names+=("${background_names[$pid]}")
    step_times+=($((SECONDS - background_starts[$pid])))
    step_states+=("stopped")
  done
  echo
  echo "| Step | Wall time | Result |"
  echo "|---|---:|---|"
  for i in "${!step_names[@]}"; do
    printf '| %s | %dm%02ds | %s |\n' "${step_names[$i]}" $((step_times[i] / 60)) $((step_times[i] % 60)) \
      "${step_states[$i]}"
  done
  printf '| whole command | %dm%02ds | %s |\n' $(((SECONDS - started_at) / 60)) $(((SECONDS - started_at) % 60)) \
    "$([[ $status == 0 ]] && echo passed || echo FAILED)"
}
trap summary EXIT

# step NAME COMMAND...: runs COMMAND in the foreground and records its time.
step() {
  local name=$1 start=$SECONDS status=0
  shift
  echo "== $name"
  "$@" || status=$?
  step_names+=("$name")
  step_times+=($((SECONDS - start)))
  step_states+=("$([[ $status == 0 ]] && echo passed || echo FAILED)")
  return "$status"
}

# busy NAME COMMAND...: a step that computes, run below the waiting steps' priority.
niced() (
  renice -n 10 -p "$BASHPID" >/dev/null
  "$@"
)
busy() {
  local name=$1
  shift
  step "$name" niced "$@"
}

# background NAME COMMAND...: with VK_TEST_OVERLAP=1, starts COMMAND as a
# step of its own, its output in build-logs/, and `join` waits for it;
# otherwise it is an ordinary step. On two cores the timing-sensitive process
# tests (cancellations, containment, signals) have been seen to fail beside a
# build, so overlapping is the operator's choice, not the default.
declare -A background_names=() background_starts=() background_logs=()
background() {
  local name=$1 log
  if [[ ${VK_TEST_OVERLAP:-} != 1 ]]; then
    step "$@"
    return
  fi
  shift
  log="$logs/$(tr -c 'a-z0-9\n' '-' <<<"${name,,}").log"
  echo "== $name (in the background; output in $log)"
  # A process group of its own, so that it can be stopped whole.
  set -m
  ("$@") >"$log" 2>&1 &
  set +m
  background_names[$!]=$name
  background_starts[$!]=$SECONDS
  background_logs[$!]=$log
}

# join: waits for every background step; a failed one fails the command with its output.
join() {
  local pid status failed=0
  for pid in "${!background_names[@]}"; do
    status=0
    wait "$pid" || status=$?
    step_names+=("${background_names[$pid]}")
    step_times+=($((SECONDS - background_starts[$pid])))
    if [[ $status == 0 ]]; then
      step_states+=("passed")
    else
      step_states+=("FAILED")
      echo "== ${background_names[$pid]} FAILED; its output:" >&2
      cat "${background_logs[$pid]}" >&2
      failed=1
    fi
    unset "background_names[$pid]"
  done
  return "$failed"
}

step "set-up" scripts/setup.sh
step "catalogue store" scripts/build-store.sh

# The builds are the presets in CMakePresets.json: release into build/,
# asan into build-asan/ (its preset also sets the sanitizers' options for the
# build, which runs the test binaries to list their tests, and for the tests),
# tsan into build-tsan/.
configure() { cmake --preset "$1" >/dev/null; }
build() { configure "$1" && cmake --build --preset "$1" -j "$jobs"; }
unit_tests() { ctest --preset "$1" -j "$jobs" -E '^process\.'; }
process_tests() { ctest --preset "$1" -j "$jobs" -R '^process\.'; }

step "release build" build release
step "release unit tests" unit_tests release

# The process tests wait on the servers they start; the static checks and the
# sanitizer build compute beside them.
background "release process tests" process_tests release
busy "format and static checks" scripts/lint.sh build
busy "sanitizer build" build asan
join

step "sanitizer unit tests" unit_tests asan
# The code that serves requests at once, under ThreadSanitizer: the HTTP
# server's own tests and those of the store connections its requests share ...
background "sanitizer process tests" process_tests asan
busy "thread sanitizer build" build tsan
step "thread sanitizer tests" ctest --preset tsan -j "$jobs"
busy "fuzz build" scripts/fuzz.sh --build
join

# ... and the HTTP process tests (load, cancellations, slow and stalled
# peers, SIGTERM, OAuth tokens checked against a shared key set) against the
# thread sanitizer's build of the server, beside the fuzzers (one core each
# target in turn).
# A subshell, so that its change of directory stays its own when steps run in turn.
tsan_process_tests() (
  cd tests/process &&
    VK_BINARY="$PWD/../../build-tsan/vk-service-mcp-server" VK_SOURCE_DIR="$PWD/../.." VK_BUILD_DIR="$PWD/../../build" \
      TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" PYTHONDONTWRITEBYTECODE=1 \
      python3 -m unittest test_http test_http_cancellation test_http_limits test_stalled_stderr test_containment \
        test_http_oauth_wiring test_oauth
)
background "HTTP process tests against the thread sanitizer's server" tsan_process_tests
busy "fuzzing, thirty seconds a target" scripts/fuzz.sh 30
join

first_run() { scripts/first-run.sh >/dev/null; }
step "first run" first_run
echo "== all tests passed"
