#!/usr/bin/env bash
# Usage: scripts/setup-node.sh
#
# Installs the Node packages the tests use, exactly as tests/package-lock.json
# pins them (npm ci), after Debian's nodejs and npm where node or npm is
# missing. Idempotent: when the installed packages match the lock file it only
# checks and returns. Called by scripts/setup.sh.
set -euo pipefail
case ${1:-} in -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;; esac
tests="$(cd "$(dirname "${BASH_SOURCE[0]}")/../tests" && pwd)"

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "setup: installing nodejs npm" >&2
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends nodejs npm
fi

stamp="$tests/node_modules/.installed-from-lock"
wanted="$(sha256sum "$tests/package-lock.json" | cut -d' ' -f1)"
if [[ -f $stamp && "$(cat "$stamp")" == "$wanted" ]]; then
  exit 0
fi
echo "setup: installing the tests' Node packages (npm ci in tests/)" >&2
(cd "$tests" && npm ci --no-audit --no-fund --loglevel=error)
echo "$wanted" >"$stamp"
