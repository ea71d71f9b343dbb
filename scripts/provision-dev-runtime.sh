#!/usr/bin/env bash
# Usage: scripts/provision-dev-runtime.sh HOME_DIR [options]
#
# Provisions a development runtime below HOME_DIR and prints its manifest path:
#
#   HOME/runtimes/development/runtime.toml          the runtime manifest
#   HOME/runtimes/development/state/identity.json   readiness identity (unless --no-identity)
#   HOME/runtimes/development/fuseki/config         the store's configuration directory
#   HOME/data/development                           the runtime's data directory
#   HOME/source                                     the service source tree, with
#   HOME/source/.venv/bin/python                    a real interpreter file (venv --copies)
#
# Serve with:  VELLUMARK_RUNTIME_MANIFEST="$(scripts/provision-dev-runtime.sh ~/vk)" vk-service-mcp-server
#
# Options:
#   --source DIR            service source tree to copy (default: examples/source)
#   --fuseki-port N         port of the local store (default: 3030)
#   --dataset NAME          dataset of the local store (default: services)
#   --runtime-version V     runtime version (default: the project's version)
#   --semantic-revision R   semantic revision (default: git commit of the repository)
#   --mcp-command CMD       the MCP gateway command (default: vk-service-mcp-server)
#   --gateway-bind ADDR     loopback address the HTTP gateway listens on (default: none)
#   --no-identity           leave the runtime not ready (no readiness identity file)
# Running it again refreshes the manifest, the identity file and the source copy.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/provision-common.sh"
help_if_asked "$@"

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }

[ $# -ge 1 ] || usage
home_arg="$1"
shift
source_tree="$repository/examples/source"
port=3030
dataset=services
runtime_version="$(project_version)"
semantic="$(source_revision "$repository")"
mcp_command=vk-service-mcp-server
write_identity_file=yes
gateway_bind=
while [ $# -gt 0 ]; do
  case "$1" in
    --source) source_tree="${2:?}"; shift 2 ;;
    --fuseki-port) port="${2:?}"; shift 2 ;;
    --dataset) dataset="${2:?}"; shift 2 ;;
    --runtime-version) runtime_version="${2:?}"; shift 2 ;;
    --semantic-revision) semantic="${2:?}"; shift 2 ;;
    --mcp-command) mcp_command="${2:?}"; shift 2 ;;
    --gateway-bind) gateway_bind="${2:?}"; shift 2 ;;
    --no-identity) write_identity_file=no; shift ;;
    *) die "unknown option $1" ;;
  esac
done
if ! [[ "$port" =~ ^[0-9]{1,5}$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
  die "--fuseki-port must be from 1 to 65535"
fi
port=$((10#$port))
[[ "$dataset" =~ ^[A-Za-z0-9][A-Za-z0-9_-]*$ ]] || die "--dataset must be letters, digits, - and _, starting with a letter or digit"
[ -n "$runtime_version" ] || die "no runtime version; pass --runtime-version"

mkdir -p "$home_arg"
home="$(realpath "$home_arg")"
runtime="$home/runtimes/development"
source_root="$home/source"
mkdir -p "$runtime/fuseki/config" "$runtime/state" "$home/data/development"

copy_source "$source_tree" "$source_root"
make_venv "$source_root/.venv"

manifest="$runtime/runtime.toml"
cat >"$manifest" <<TOML
# Serving this runtime to more than one client, or services not fully
# trusted? Bound every service run in the server's environment, e.g.
#   VELLUMARK_EXECUTOR_TIMEOUT_SECONDS=60
# Some hosts abandon a call without cancelling it; the bound still holds.
[schema]
version = 2

[runtime]
id = "development"
kind = "development"

[paths]
home = $(quoted "$home")
runtime = $(quoted "$runtime")
data = $(quoted "$home/data/development")

[source]
kind = "working-tree"
root = $(quoted "$source_root")

[tools]
fuseki = $(quoted "$(fuseki_version)")
java = $(quoted "$(java_version)")

[mcp]
transport = "stdio"
command = [$(quoted "$mcp_command")]

[fuseki]
bind = "127.0.0.1"
port = $port
dataset = $(quoted "$dataset")
config = $(quoted "$runtime/fuseki/config")

[public_gateway]
$(if [ -n "$gateway_bind" ]; then echo "bind = $(quoted "$gateway_bind")"; fi)
[lifecycle]
owner = "vk-runtime"

[versions]
semantic = $(quoted "$semantic")
runtime = $(quoted "$runtime_version")
TOML

identity="$runtime/state/identity.json"
if [ "$write_identity_file" = yes ]; then
  write_identity "$identity" development "$runtime_version" "" "$semantic"
else
  rm -f "$identity"
fi
echo "$manifest"
