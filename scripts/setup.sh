#!/usr/bin/env bash
# Usage: scripts/setup.sh
#
# Installs every Debian package the project needs. Idempotent: when all
# packages are present it only checks and returns.
set -euo pipefail
case ${1:-} in -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;; esac

packages=(
  build-essential g++ cmake ninja-build pkg-config
  nlohmann-json3-dev libtomlplusplus-dev libcurl4-openssl-dev libcurl4
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-venv
  openjdk-17-jdk-headless libapache-jena-java
  curl unzip hyperfine time ccache systemd prometheus
  clang-16 libclang-rt-16-dev clang-format-16 clang-tidy-16
  libmicrohttpd-dev nginx-light wrk openssl
  libjose-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node and the npm packages the process tests use.
"$(dirname "${BASH_SOURCE[0]}")/setup-node.sh"
