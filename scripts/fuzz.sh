#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 16, AddressSanitizer and
# UndefinedBehaviorSanitizer; the fuzz preset) into build-fuzz/ and runs each for
# SECONDS_PER_TARGET seconds (default 60), starting from its seed corpus in
# fuzz/corpus/<target>/. Fails if any target crashes, leaks, hangs or breaks
# one of its invariants; the input that did it is left in build-fuzz/crashes/.
#
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET]
#   FUZZ_TARGETS="sparql_fold request_line" scripts/fuzz.sh 600   # some targets only
#   scripts/fuzz.sh --build   # builds the targets and stops
#
# The test command runs every target briefly. Longer runs find more; before a
# release run each target for an hour or more, for example
#   scripts/fuzz.sh 3600
# or one target on both cores:
#   build-fuzz/fuzz/fuzz_request_line -jobs=2 -workers=2 -max_total_time=3600 \
#     -dict=fuzz/dict/request_line.dict build-fuzz/corpus/request_line fuzz/corpus/request_line
# Inputs found along the way accumulate in build-fuzz/corpus/<target>/ and are
# reused by the next run; the seeds in fuzz/corpus/ are never written to.
#
# A crash is reproduced with build-fuzz/fuzz/fuzz_<target> <crash file> and
# shrunk with -minimize_crash=1. Once the fault is fixed, the shrunk input goes
# into fuzz/corpus/<target>/ as a regression seed (every run replays the seeds
# first) and a unit test under tests/unit/<area>/ pins the behaviour.
set -euo pipefail
case ${1:-} in -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;; esac
cd "$(dirname "$0")/.."

seconds=${1:-60}
build_only=no
[[ $seconds == --build ]] && build_only=yes seconds=60
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "Usage: scripts/fuzz.sh [SECONDS_PER_TARGET | --build]" >&2
  exit 2
fi
targets=(${FUZZ_TARGETS:-json_reader request_line gateway_payload manifest_reader sparql_fold result_envelope http_exchange})

compiler=${FUZZ_CXX:-clang++-16}
if ! command -v "$compiler" >/dev/null; then
  echo "fuzz: $compiler not found; scripts/setup.sh installs it" >&2
  exit 1
fi

# The fuzz preset in CMakePresets.json; FUZZ_CXX replaces its compiler.
build=build-fuzz
cmake --preset fuzz -DCMAKE_CXX_COMPILER="$compiler" >/dev/null
cmake --build --preset fuzz -j 2 --target "${targets[@]/#/fuzz_}"
[[ $build_only == yes ]] && exit 0

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
mkdir -p "$build/crashes" "$build/logs"
failed=()
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  log="$build/logs/$target.log"
  mkdir -p "$corpus"
  echo "== fuzz $target for ${seconds}s"
  if "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -dict="fuzz/dict/$target.dict" -artifact_prefix="$build/crashes/$target-" -print_final_stats=1 \
      "$corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1
  else
    echo "fuzz: $target FAILED; log: $log" >&2
    grep -E -A25 'ERROR:|fuzz invariant broken|runtime error' "$log" | head -60 >&2 || tail -40 "$log" >&2
    failed+=("$target")
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: failures in ${failed[*]}; inputs in $build/crashes/" >&2
  exit 1
fi
echo "== fuzz: no crash in ${targets[*]}"
