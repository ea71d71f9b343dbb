#!/usr/bin/env bash
# The first run on a fresh machine, in one command:
#   installs what is missing, builds the server and the local catalogue store,
#   provisions a development runtime in a scratch home (build/first-run) with
#   the sample catalogue and services, starts the store on a free loopback
#   port, plays a short MCP session against the server, and stops the store.
# At the end it prints how to start the same server from your own MCP client.
set -euo pipefail
repository="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)"
cd "$repository"

step() { printf '\n### %s\n' "$*"; }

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
port="$(scripts/catalogue-store.sh start --dataset services --port 0 --state-dir "$store_state" "$catalogue")"
trap 'scripts/catalogue-store.sh stop --state-dir "$store_state" >/dev/null 2>&1 || true' EXIT
echo "store answers at http://127.0.0.1:$port/services/query"

step "Provisioning a development runtime in $work/home"
manifest="$(scripts/provision-dev-runtime.sh "$work/home" --fuseki-port "$port" --dataset services)"
echo "runtime manifest: $manifest"

step "Playing an MCP session: each request (-->) and its response (<--)"
VELLUMARK_RUNTIME_MANIFEST="$manifest" python3 scripts/mcp_session.py "$repository/build/vk-service-mcp-server"

step "Stopping the store"
scripts/catalogue-store.sh stop --state-dir "$store_state"
trap - EXIT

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
Stop the store with:
  scripts/catalogue-store.sh stop --state-dir $store_state
EOF_HELP
