#!/usr/bin/env bash
# Builds the micro-benchmarks in Release into build-bench/ and runs them.
# Arguments go to Google Benchmark, e.g.
#   scripts/bench.sh --benchmark_filter=Fold --benchmark_repetitions=5
# The results are also written as JSON to build-bench/micro.json.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVK_BUILD_BENCH=ON -DVK_BUILD_TESTS=OFF \
  -DVK_BUILD_FUZZ=OFF >/dev/null
ninja -C "$build" -j 2 vk_micro_bench
"$build/vk_micro_bench" --benchmark_out="$build/micro.json" --benchmark_out_format=json "$@"
