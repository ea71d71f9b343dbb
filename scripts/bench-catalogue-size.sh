#!/usr/bin/env bash
# Whole-process benchmark of one tools/call against the size of the catalogue:
# default mode (every call reads the whole catalogue) against
# VELLUMARK_CATALOGUE_QUERY=targeted, in the same run.
#
# Usage: scripts/bench-catalogue-size.sh [--binary PATH] [--quick] [--results DIR] [--sizes "10 100 ..."]
#                                        [--engines "jena oxigraph"]
#
# For catalogues of 10, 100, 1,000 and 10,000 generated operations (the
# generator of bench/bench_process.py), on two SPARQL engines: the local
# store (scripts/catalogue-store.sh) and oxigraph from npm behind a loopback
# endpoint (bench/sparql-endpoint.mjs, installed here with npm ci in bench/).
# Two long-running servers, one per mode, call the operation in the middle of
# the catalogue in turn; medians per mode. The whole-catalogue call gets few
# runs where it takes seconds, and none on oxigraph above 100 operations,
# where it takes minutes. Peak resident memory (/usr/bin/time %M) is that of
# a targeted server answering one such call.
#
# Needs: a built binary (default build/vk-service-mcp-server), node and npm,
# /usr/bin/time, python3 (scripts/setup.sh installs them). Loading 10,000
# operations into the local store takes minutes on a busy machine; the whole
# run takes about half an hour. The tables at the end are in Markdown.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
binary="${VK_BINARY:-$root/build/vk-service-mcp-server}"
results=""
quick=no
sizes="10 100 1000 10000"
engines="jena oxigraph"
while (($#)); do
  case $1 in
    --binary) binary=${2:?}; shift 2 ;;
    --results) results=${2:?}; shift 2 ;;
    --sizes) sizes=${2:?}; shift 2 ;;
    --engines) engines=${2:?}; shift 2 ;;
    --quick) quick=yes; shift ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done

for tool in node npm /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "bench-catalogue-size: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
done
[[ -x $binary ]] || { echo "bench-catalogue-size: no binary at $binary (build it first)" >&2; exit 1; }
binary="$(realpath "$binary")"
driver="$root/bench/bench_process.py"
(cd "$root/bench" && npm ci --no-audit --no-fund --silent)

work="$(mktemp -d "${TMPDIR:-/tmp}/bench-catalogue-size.XXXXXX")"
results="${results:-$work/results}"
mkdir -p "$results"
store_state=""
endpoint_pid=""
stop_engines() {
  if [[ -n $store_state ]]; then "$root/scripts/catalogue-store.sh" stop --state-dir "$store_state" >/dev/null 2>&1 || true; fi
  store_state=""
  if [[ -n $endpoint_pid ]]; then kill "$endpoint_pid" 2>/dev/null || true; wait "$endpoint_pid" 2>/dev/null || true; fi
  endpoint_pid=""
  rm -rf "${work:?}/store" "${work:?}/home" "${work:?}/endpoint.port"
}
finish() {
  stop_engines
  rm -f "$work"/*.trig "$work"/*.jsonl
}
trap finish EXIT

# Provisions a runtime for the engine listening on port $1.
provision() {
  VELLUMARK_RUNTIME_MANIFEST="$("$root/scripts/provision-dev-runtime.sh" "$work/home" --fuseki-port "$1" \
    --dataset bench --source "$root/tests/fixtures/soak/source" --semantic-revision bench)"
  export VELLUMARK_RUNTIME_MANIFEST
}

# Peak resident KiB of a targeted server answering the request lines in file $1.
peak_rss() {
  local peak=0 kib
  for _ in 1 2 3; do
    kib="$(VELLUMARK_CATALOGUE_QUERY=targeted /usr/bin/time -f %M "$binary" <"$1" 2>&1 >/dev/null | tail -n 1)"
    ((kib > peak)) && peak=$kib
  done
  echo "$peak"
}

# Rounds of the whole-catalogue call on engine $1 at $2 operations.
whole_rounds() {
  if [[ $1 == oxigraph ]] && (($2 > 100)); then echo 0; return; fi
  case $2 in
    10) [[ $quick == yes ]] && echo 5 || echo 20 ;;
    100) [[ $quick == yes ]] && echo 3 || echo 10 ;;
    1000) echo 3 ;;
    *) echo 1 ;;
  esac
}
targeted_rounds=$([[ $quick == yes ]] && echo 5 || echo 20)

# Measures the running engine $1 at $2 operations.
measure() {
  local engine=$1 count=$2 tool
  tool="$(printf 'bench_op_%04d' $((count / 2)))"
  printf '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"%s","arguments":{"text":"x"}}}\n' \
    "$tool" >"$work/call.jsonl"
  echo "== $engine, $count operations" >&2
  python3 "$driver" sizes "$binary" "$tool" "$targeted_rounds" "$(whole_rounds "$engine" "$count")" \
    >"$results/sizes-$engine-$count.json"
  peak_rss "$work/call.jsonl" >"$results/rss-$engine-$count.txt"
}

cut -d' ' -f1 /proc/loadavg >"$results/load.txt"
for count in $sizes; do
  catalogue="$work/catalogue-$count.trig"
  python3 "$driver" catalogue "$count" "$catalogue"

  if [[ " $engines " == *" jena "* ]]; then
    store_state="$work/store"
    port="$(CATALOGUE_STORE_JAVA_OPTIONS=-Xmx2g CATALOGUE_STORE_START_TIMEOUT=1800 \
      "$root/scripts/catalogue-store.sh" start --dataset bench --port 0 --state-dir "$store_state" "$catalogue")"
    provision "$port"
    measure jena "$count"
    stop_engines
  fi
  if [[ " $engines " == *" oxigraph "* ]]; then
    node "$root/bench/sparql-endpoint.mjs" 0 "$catalogue" >"$work/endpoint.port" &
    endpoint_pid=$!
    until [[ -s $work/endpoint.port ]]; do
      kill -0 "$endpoint_pid" 2>/dev/null || { echo "bench-catalogue-size: the oxigraph endpoint did not start" >&2; exit 1; }
      sleep 0.2
    done
    provision "$(cat "$work/endpoint.port")"
    measure oxigraph "$count"
    stop_engines
  fi
done
cut -d' ' -f1 /proc/loadavg >>"$results/load.txt"

echo >&2
echo "results: $results" >&2
mapfile -t load <"$results/load.txt"
echo "Load average over the last minute: ${load[0]} at the start, ${load[1]} at the end (2 cores)."
echo
python3 "$driver" sizes-report "$results"
