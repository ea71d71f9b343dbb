#!/usr/bin/env bash
# Whole-process benchmarks: each item is measured side by side with the limit
# it cannot beat, in the same run, and reported as a ratio.
#
# Usage: scripts/bench-process.sh [--binary PATH] [--quick] [--results DIR]
#
# - tools/list at 10, 100 and 1,000 generated operations, through one
#   long-running server, against the bare store query (the text of
#   tests/fixtures/catalogue-query.rq POSTed form-encoded with curl to the same
#   store, timed by curl's own %{time_total}), alternating round by round;
#   medians, and the ratio as the median of per-round ratios. The server's
#   own CPU time per request is shown beside it.
# - tools/call of a trivial catalogue function (soakkit.echo of
#   tests/fixtures/soak/source) through one server, against its bare parts:
#   the same store query with curl, plus the executor run on its own on the
#   same request text, started as the server starts it (a run of
#   soakkit.invocation through the server reports its interpreter's
#   arguments, working directory and environment).
# - the standard MCP profile (VELLUMARK_MCP_PROFILE=standard): tools/list at
#   100 operations and tools/call of the trivial function through two
#   standard-profile servers, one asked in the legacy era and one with the
#   current era's envelope in params._meta, against the same through a
#   default-profile server running beside them, rotating which answers first.
# - tools/call of the same function through two servers side by side, one
#   running services in PID namespaces of their own (the default) and one
#   tracking their processes instead (the fallback), alternating.
# - start-up: from spawning the server to reading its response to one
#   runtime/identity line, against spawning `python3 -c pass` to its exit
#   (/usr/bin/python3, the interpreter itself rather than any wrapper on
#   PATH), alternating, both spawned the same way by the driver.
# - transport throughput: a stream of runtime/identity lines; lines per second
#   from the difference between a run of one line and a run of LINES lines.
# - peak resident memory (/usr/bin/time %M) of a server answering one
#   tools/list of 1,000 operations, beside a runtime/identity-only run.
# - peak resident memory (VmHWM) of a standard-profile session with 10,000
#   lines queued behind a call that sleeps 2 s (soakkit.pause), small
#   runtime/identity lines and lines of 64 KiB, against the call alone.
#
# Needs: a built binary (default build/vk-service-mcp-server), hyperfine,
# curl, /usr/bin/time, python3 (scripts/setup.sh installs them), and the
# local catalogue store (scripts/catalogue-store.sh builds it). Takes about
# five minutes, mostly the store answering the 1,000-operation query;
# --quick runs fewer rounds. The table at the end is in Markdown. The driver
# is bench/bench_process.py.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
binary="${VK_BINARY:-$root/build/vk-service-mcp-server}"
results=""
quick=no
while (($#)); do
  case $1 in
    --binary) binary=${2:?}; shift 2 ;;
    --results) results=${2:?}; shift 2 ;;
    --quick) quick=yes; shift ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done

for tool in hyperfine curl /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "bench-process: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
done
[[ -x $binary ]] || { echo "bench-process: no binary at $binary (build it first)" >&2; exit 1; }
binary="$(realpath "$binary")"
python=/usr/bin/python3
driver="$root/bench/bench_process.py"
query="$root/tests/fixtures/catalogue-query.rq"
lines=200000

work="$(mktemp -d "${TMPDIR:-/tmp}/bench-process.XXXXXX")"
results="${results:-$work/results}"
mkdir -p "$results"
store_state=""
cleanup() {
  if [[ -n $store_state ]]; then "$root/scripts/catalogue-store.sh" stop --state-dir "$store_state" >/dev/null 2>&1 || true; fi
  rm -rf "${work:?}/store" "${work:?}/home"
}
finish() {
  cleanup
  rm -f "$work"/*.trig "$work"/*.jsonl "$work/invocation.json"
}
trap finish EXIT

if [[ $quick == yes ]]; then
  declare -A list_rounds=([10]=20 [100]=10 [1000]=4)
  call_rounds=10 startup_runs=20 stream_runs=3 profile_rounds=10
else
  declare -A list_rounds=([10]=100 [100]=50 [1000]=40)
  call_rounds=40 startup_runs=100 stream_runs=10 profile_rounds=60
fi

# Starts the store on a generated catalogue of $1 operations (and the slow and
# invocation ones when $2 is "slow") and provisions a runtime for it; sets
# endpoint and VELLUMARK_RUNTIME_MANIFEST.
serve_catalogue() {
  local count=$1 slow=${2:-} port
  cleanup
  python3 "$driver" catalogue "$count" "$work/catalogue-$count$slow.trig" ${slow:+"$slow"}
  store_state="$work/store"
  port="$("$root/scripts/catalogue-store.sh" start --dataset bench --port 0 --state-dir "$store_state" \
    "$work/catalogue-$count$slow.trig")"
  endpoint="http://127.0.0.1:$port/bench/query"
  VELLUMARK_RUNTIME_MANIFEST="$("$root/scripts/provision-dev-runtime.sh" "$work/home" --fuseki-port "$port" \
    --dataset bench --source "$root/tests/fixtures/soak/source" --semantic-revision bench)"
  export VELLUMARK_RUNTIME_MANIFEST
}

# Peak resident KiB of the server answering the request lines in file $1.
peak_rss() {
  local peak=0 kib
  for _ in 1 2 3; do
    kib="$(/usr/bin/time -f %M "$binary" <"$1" 2>&1 >/dev/null | tail -n 1)"
    ((kib > peak)) && peak=$kib
  done
  echo "$peak"
}

echo '{"jsonrpc":"2.0","id":1,"method":"runtime/identity"}' >"$work/identity.jsonl"
echo '{"jsonrpc":"2.0","id":1,"method":"tools/list"}' >"$work/list.jsonl"
python3 -c "import sys; sys.stdout.write(open(sys.argv[1]).read() * int(sys.argv[2]))" \
  "$work/identity.jsonl" "$lines" >"$work/identity-stream.jsonl"

cut -d' ' -f1 /proc/loadavg >"$results/load.txt"
# First the catalogue with the slow operation, whose store also tells how the
# server starts an executor run (the call item's bare side replays it).
echo "== 10,000 lines queued behind a slow call" >&2
serve_catalogue 10 slow
python3 "$driver" invocation "$binary" >"$work/invocation.json"
python3 "$driver" queue "$binary" 2 10000 >"$results/queue.json"

declare -A rss
for count in 10 100 1000; do
  echo "== tools/list, $count operations" >&2
  serve_catalogue "$count"
  python3 "$driver" list "$binary" "$endpoint" "$query" "${list_rounds[$count]}" >"$results/list-$count.json"
  rss[list-$count]="$(peak_rss "$work/list.jsonl")"

  if ((count == 10)); then
    echo "== tools/call" >&2
    python3 "$driver" call "$binary" "$endpoint" "$query" "$call_rounds" "$work/invocation.json" >"$results/call.json"

    echo "== tools/call, contained against tracked runs" >&2
    python3 "$driver" containment "$binary" "$call_rounds" >"$results/containment.json"

    echo "== start-up" >&2
    python3 "$driver" startup "$binary" "$python" "$startup_runs" >"$results/startup.json"

    echo "== transport throughput" >&2
    hyperfine --style basic --warmup 1 --runs "$stream_runs" --export-json "$results/throughput-pipe.json" \
      "$binary < $work/identity.jsonl | cat > /dev/null" "$binary < $work/identity-stream.jsonl | cat > /dev/null" >&2
    hyperfine --style basic --warmup 1 --runs "$stream_runs" --export-json "$results/throughput-null.json" \
      "$binary < $work/identity.jsonl > /dev/null" "$binary < $work/identity-stream.jsonl > /dev/null" >&2

    rss[identity]="$(peak_rss "$work/identity.jsonl")"
  fi
  if ((count == 100)); then
    echo "== standard profile against the default one" >&2
    python3 "$driver" profile "$binary" "$profile_rounds" >"$results/profile.json"
  fi
done

cut -d' ' -f1 /proc/loadavg >>"$results/load.txt"
printf '{"identity": %s, "list-10": %s, "list-100": %s, "list-1000": %s}\n' \
  "${rss[identity]}" "${rss[list-10]}" "${rss[list-100]}" "${rss[list-1000]}" >"$results/rss.json"

echo >&2
echo "results: $results" >&2
python3 "$driver" report "$results" "$lines"
