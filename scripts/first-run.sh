#!/usr/bin/env bash
# Usage: scripts/first-run.sh
#
# The first run on a fresh machine, in one command:
#   installs what is missing, builds the server and the local catalogue store,
#   provisions a development runtime in a scratch home (build/first-run) with
#   the sample catalogue and services, starts the store on a free loopback
#   port, plays a short MCP session against the server, serves the same
#   runtime over HTTP for a moment (a free port, one tools/call with curl),
#   and stops the store.
# At the end it prints how to start the same server from your own MCP client,
# over standard input and output or over HTTP.
set -euo pipefail
case ${1:-} in -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;; esac
repository="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)"
cd "$repository"

step() { printf '\n### %s\n' "$*"; }

# What is still running when the script ends, however it ends: the HTTP server
# of the moment, then the store.
http_pid=""
store_running=no
cleanup() {
  if [[ -n $http_pid ]]; then
    kill -TERM "$http_pid" 2>/dev/null || true
    wait "$http_pid" 2>/dev/null || true
  fi
  if [[ $store_running == yes ]]; then
    scripts/catalogue-store.sh stop --state-dir "$store_state" >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT

step "Installing missing Debian packages (if any)"
scripts/setup.sh

step "Building the server (build/vk-service-mcp-server) and the local catalogue store"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build vk-service-mcp-server | tail -n 1
scripts/build-store.sh

work="$repository/build/first-run"
store_state="$work/store"
catalogue="$repository/examples/catalogue/services.trig"
mkdir -p "$work"
scripts/catalogue-store.sh stop --state-dir "$store_state" >/dev/null 2>&1 || true

step "Starting the local catalogue store with the sample catalogue ($catalogue)"
store_running=yes
port="$(scripts/catalogue-store.sh start --dataset services --port 0 --state-dir "$store_state" "$catalogue")"
echo "store answers at http://127.0.0.1:$port/services/query"

step "Provisioning a development runtime in $work/home"
manifest="$(scripts/provision-dev-runtime.sh "$work/home" --fuseki-port "$port" --dataset services \
  --gateway-bind 127.0.0.1)"
echo "runtime manifest: $manifest"

step "Playing an MCP session: each request (-->) and its response (<--)"
VELLUMARK_RUNTIME_MANIFEST="$manifest" python3 scripts/mcp_session.py "$repository/build/vk-service-mcp-server"

step "Serving the same runtime over HTTP for a moment: one tools/call with curl"
# Port 0: the server binds a free port and names it on standard error.
http_log="$work/http-server.log"
VELLUMARK_RUNTIME_MANIFEST="$manifest" VELLUMARK_TRANSPORT=http VELLUMARK_HTTP_PORT=0 \
  "$repository/build/vk-service-mcp-server" 2>"$http_log" &
http_pid=$!
url=""
for _ in $(seq 100); do
  url="$(sed -n 's/^listening on \(http:[^ ]*\)$/\1/p' "$http_log")"
  [[ -n $url ]] && break
  if ! kill -0 "$http_pid" 2>/dev/null; then
    echo "first-run: the HTTP server ended before it listened:" >&2
    cat "$http_log" >&2
    exit 1
  fi
  sleep 0.1
done
[[ -n $url ]] || { echo "first-run: the HTTP server did not listen within 10 s:" >&2; cat "$http_log" >&2; exit 1; }
sed 's/^/standard error: /' "$http_log"

call='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"text_slugify","arguments":{"text":"Hello World"}}}'
headers=(-H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream')
printf "\n\$ curl -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' --data-binary '%s' %s\n" "$call" "$url"
printf -- '--> POST %s\n' "$url"
python3 -m json.tool --indent 2 <<<"$call" | sed 's/^/    /'
answer="$(curl -sS --max-time 60 "${headers[@]}" --data-binary "$call" -w '\n%{http_code} %{content_type}' "$url")"
status="${answer##*$'\n'}"
printf -- '<-- %s\n' "$status"
python3 -c '
import json, sys
body, status = sys.argv[1].rsplit("\n", 1)
answer = json.loads(body)
print("    " + json.dumps(answer, indent=2, ensure_ascii=False).replace("\n", "\n    "))
ok = status.startswith("200 application/json") and answer.get("result", {}).get("isError") is False
sys.exit(0 if ok else "first-run: the call over HTTP did not succeed")
' "$answer"

kill -TERM "$http_pid"
http_status=0
wait "$http_pid" || http_status=$?
http_pid=""
http_port="${url##*:}"
http_port="${http_port%%/*}"
echo "HTTP server stopped (exit status $http_status)"
[[ $http_status -eq 0 ]] || { cat "$http_log" >&2; exit 1; }

step "Stopping the store"
scripts/catalogue-store.sh stop --state-dir "$store_state"
store_running=no

cat <<EOF_HELP

### Your turn
Start the store again (the runtime's manifest names port $port):
  scripts/catalogue-store.sh start --dataset services --port $port --state-dir $store_state $catalogue
Then start the server yourself, or let your MCP client start it:
  VELLUMARK_RUNTIME_MANIFEST=$manifest $repository/build/vk-service-mcp-server
As an MCP client entry for the server's own wire:
  {"command": "$repository/build/vk-service-mcp-server", "env": {"VELLUMARK_RUNTIME_MANIFEST": "$manifest"}}
As an entry for a stock MCP host (standard MCP: initialize, notifications, content blocks):
  {"mcpServers": {"vellumark": {"command": "$repository/build/vk-service-mcp-server", "args": [],
    "env": {"VELLUMARK_RUNTIME_MANIFEST": "$manifest", "VELLUMARK_MCP_PROFILE": "standard"}}}}
Or serve it over HTTP yourself (port $http_port was free a moment ago; 0 picks a free one
and the line "listening on ..." on standard error names it):
  VELLUMARK_RUNTIME_MANIFEST=$manifest VELLUMARK_TRANSPORT=http VELLUMARK_HTTP_PORT=$http_port $repository/build/vk-service-mcp-server
and give a host its URL (the host does not start this one):
  {"mcpServers": {"vellumark": {"type": "http", "url": "$url"}}}
Stop the store with:
  scripts/catalogue-store.sh stop --state-dir $store_state
EOF_HELP
