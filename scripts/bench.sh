#!/usr/bin/env bash
# Builds the micro-benchmarks in Release into build-bench/ and runs them,
# then the cost of starting a service run under each containment.
#
# Usage: scripts/bench.sh [GOOGLE_BENCHMARK_OPTION...]
#
# Arguments go to Google Benchmark, e.g.
#   scripts/bench.sh --benchmark_filter=Fold --benchmark_repetitions=5
# The results are also written as JSON to build-bench/micro.json.
set -euo pipefail
case ${1:-} in -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;; esac
cd "$(dirname "$0")/.."

build=build-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVK_BUILD_BENCH=ON -DVK_BUILD_TESTS=OFF \
  -DVK_BUILD_FUZZ=OFF >/dev/null
ninja -C "$build" -j 2 vk_micro_bench vk_child_start_bench
"$build/vk_micro_bench" --benchmark_out="$build/micro.json" --benchmark_out_format=json "$@"

# Starting a run under each containment (settled once a process, so one run
# of the binary each); hiding a file adds a mount namespace to every run.
hidden="$(mktemp)"
trap 'rm -f "$hidden"' EXIT
for containment in tracked namespace; do
  VK_BENCH_CONTAINMENT=$containment "$build/vk_child_start_bench" --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true
done
VK_BENCH_CONTAINMENT=namespace VK_BENCH_HIDE="$hidden" "$build/vk_child_start_bench" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true
