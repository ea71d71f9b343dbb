#!/usr/bin/env bash
# Provisions a production runtime layout and prints its manifest path. Meant
# for tests and trials of the installed-runtime checks: it installs no real
# release, it lays out what an installer leaves behind.
#
#   HOME/runtimes/production/runtime.toml          the runtime manifest
#   HOME/runtimes/production/state/identity.json   readiness identity (unless --no-identity)
#   HOME/runtimes/production/fuseki/config         the store's configuration directory
#   INSTALL                                        installation root = source root (outside HOME)
#   INSTALL/env                                    the installation environment (a venv)
#   INSTALL/env/bin/python                         the installed interpreter (a real file)
#   INSTALL/env/bin/vk-service-mcp-server          the MCP executable
#   INSTALL/instance.json                          the instance marker (v2) and its inventory
#   INSTALL/state/minimum-service-plane/recovery-manifest.json
#
# Usage: provision-prod-runtime.sh HOME_DIR INSTALL_DIR [options]
#   --mcp-binary FILE       copy FILE as the MCP executable (default: a stub script)
#   --mcp-installed         copy the installed vk-service-mcp-server (the first on PATH,
#                           /usr/bin/vk-service-mcp-server from the package) as the MCP
#                           executable; its version must be the runtime version
#   --source DIR            service source tree to copy into INSTALL (default: examples/source)
#   --fuseki-port N         port of the local store (default: 3030)
#   --dataset NAME          dataset of the local store (default: services)
#   --runtime-version V     runtime version (default: the project's version)
#   --release V             release version (default: the runtime version)
#   --semantic-revision R   semantic revision (default: git commit of the repository)
#   --no-identity           leave the runtime not ready (no readiness identity file)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/provision-common.sh"
help_if_asked "$@"

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }

[ $# -ge 2 ] || usage
home_arg="$1"
install_arg="$2"
shift 2
mcp_binary=""
mcp_installed=no
source_tree="$repository/examples/source"
port=3030
dataset=services
runtime_version="$(project_version)"
release=""
semantic="$(source_revision "$repository")"
write_identity_file=yes
while [ $# -gt 0 ]; do
  case "$1" in
    --mcp-binary) mcp_binary="${2:?}"; shift 2 ;;
    --mcp-installed) mcp_installed=yes; shift ;;
    --source) source_tree="${2:?}"; shift 2 ;;
    --fuseki-port) port="${2:?}"; shift 2 ;;
    --dataset) dataset="${2:?}"; shift 2 ;;
    --runtime-version) runtime_version="${2:?}"; shift 2 ;;
    --release) release="${2:?}"; shift 2 ;;
    --semantic-revision) semantic="${2:?}"; shift 2 ;;
    --no-identity) write_identity_file=no; shift ;;
    *) die "unknown option $1" ;;
  esac
done
if ! [[ "$port" =~ ^[0-9]{1,5}$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
  die "--fuseki-port must be from 1 to 65535"
fi
port=$((10#$port))
[[ "$dataset" =~ ^[A-Za-z0-9][A-Za-z0-9_-]*$ ]] || die "--dataset must be letters, digits, - and _, starting with a letter or digit"
[[ "$runtime_version" =~ ^[0-9][0-9A-Za-z.!+_-]*$ ]] || die "runtime version must start with a digit: $runtime_version"
release="${release:-$runtime_version}"
if [ "$mcp_installed" = yes ]; then
  [ -z "$mcp_binary" ] || die "--mcp-binary and --mcp-installed exclude each other"
  mcp_binary="$(command -v vk-service-mcp-server)" || die "--mcp-installed: no vk-service-mcp-server on PATH"
  installed_version="$("$mcp_binary" --version)" || die "--mcp-installed: $mcp_binary --version failed"
  [ "$installed_version" = "vk-service-mcp-server $runtime_version" ] ||
    die "--mcp-installed: $mcp_binary is $installed_version, the runtime version is $runtime_version"
fi

mkdir -p "$home_arg" "$install_arg"
home="$(realpath "$home_arg")"
install="$(realpath "$install_arg")"
case "$install/" in
  "$home/"*) die "the installation root must lie outside the home directory" ;;
esac
case "$home/" in
  "$install/"*) die "the home directory must lie outside the installation root" ;;
esac
runtime="$home/runtimes/production"
env="$install/env"
mcp="$env/bin/vk-service-mcp-server"
mkdir -p "$runtime/fuseki/config" "$runtime/state" "$home/data/production"

# The installation: source tree, environment, interpreter, MCP executable.
# The executable is copied, never linked: the manifest only accepts a real
# file below the environment's bin directory.
copy_source "$source_tree" "$install"
make_venv "$env"
if [ -n "$mcp_binary" ]; then
  cp "$mcp_binary" "$mcp"
else
  printf '#!/bin/sh\necho "vk-service-mcp-server: no binary installed in this test layout" >&2\nexit 1\n' >"$mcp"
fi
chmod 755 "$mcp"

# The recovery manifest is only located by the runtime, never read.
recovery="$install/state/minimum-service-plane/recovery-manifest.json"
mkdir -p "$(dirname "$recovery")"
printf '{"services":[]}\n' >"$recovery"

digest() { printf 'sha256:%s' "$(printf '%s' "$1" | sha256sum | cut -d' ' -f1)"; }
plan_digest="$(digest "plan $install $runtime_version")"
artifact_set_digest="$(digest "artifacts $install $release")"
recovery_digest="sha256:$(sha256sum "$recovery" | cut -d' ' -f1)"

marker="$install/instance.json"
cat >"$marker" <<JSON
{
  "schema": "vk.bootstrap.instance-marker.v2",
  "instance_id": "vk-production-1",
  "installation_root": $(quoted "$install"),
  "environment_root": $(quoted "$env"),
  "python_executable": $(quoted "$env/bin/python"),
  "plan_digest": "$plan_digest",
  "artifact_set_digest": "$artifact_set_digest",
  "installed_distributions": [
    {"name": "ironharbour-services", "version": $(quoted "$release")},
    {"name": "vk-service-mcp-server", "version": $(quoted "$runtime_version")}
  ],
  "profile": "vk:minimum-service-plane",
  "profile_digest": "$(digest "profile")",
  "catalog_digest": "$(digest "catalogue")",
  "selection_digest": "$(digest "selection")",
  "recovery_manifest_path": $(quoted "$recovery"),
  "recovery_manifest_digest": "$recovery_digest"
}
JSON

manifest="$runtime/runtime.toml"
cat >"$manifest" <<TOML
# Serving this runtime to more than one client, or services not fully
# trusted? Bound every service run in the server's environment, e.g.
#   VELLUMARK_EXECUTOR_TIMEOUT_SECONDS=60
# Some hosts abandon a call without cancelling it; the bound still holds.
[schema]
version = 2

[runtime]
id = "production"
kind = "production"

[paths]
home = $(quoted "$home")
runtime = $(quoted "$runtime")
data = $(quoted "$home/data/production")

[source]
kind = "release"
root = $(quoted "$install")

[tools]
fuseki = $(quoted "$(fuseki_version)")
java = $(quoted "$(java_version)")

[mcp]
transport = "stdio"
command = [$(quoted "$mcp")]
executable = $(quoted "$mcp")

[fuseki]
bind = "127.0.0.1"
port = $port
dataset = $(quoted "$dataset")
config = $(quoted "$runtime/fuseki/config")

[public_gateway]
bind = "127.0.0.1"

[lifecycle]
owner = "vk-runtime"

[versions]
semantic = $(quoted "$semantic")
runtime = $(quoted "$runtime_version")
release = $(quoted "$release")

[installation]
root = $(quoted "$install")
environment = $(quoted "$env")
python = $(quoted "$env/bin/python")

[instance]
marker = $(quoted "$marker")
state = "ready"
plan_digest = "$plan_digest"
artifact_set_digest = "$artifact_set_digest"
native_mcp_distribution = "vk-service-mcp-server"
native_mcp_version = $(quoted "$runtime_version")
TOML

identity="$runtime/state/identity.json"
if [ "$write_identity_file" = yes ]; then
  write_identity "$identity" production "$runtime_version" "$release" "$semantic"
else
  rm -f "$identity"
fi
echo "$manifest"
