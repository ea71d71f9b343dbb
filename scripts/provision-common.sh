# shellcheck shell=bash
# Shared helpers of provision-dev-runtime.sh and provision-prod-runtime.sh.
# Sourced, not run.
#
# Usage: source "$(dirname "${BASH_SOURCE[0]}")/provision-common.sh"   (in a provisioning script)

repository="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The comment block at the top of the script $1, from its second line, without
# the comment marks.
script_usage() {
  sed -n '2,/^[^#]/p' "$1" | sed '/^[^#]/d; s/^# \{0,1\}//'
}

# Prints the calling script's usage on standard output and exits 0 when any of
# its arguments asks for help (-h or --help); nothing else is done before.
help_if_asked() {
  local argument
  for argument in "$@"; do
    case "$argument" in -h | --help) script_usage "$0"; exit 0 ;; esac
  done
}

# Run rather than sourced: there is nothing to do but say so.
if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  case "${1:-}" in
    -h | --help) script_usage "$0"; exit 0 ;;
    *) script_usage "$0" >&2; exit 2 ;;
  esac
fi

die() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

# A TOML (and JSON) basic string holding $1. Control characters are refused:
# no path or version the runtime uses contains one.
quoted() {
  local value="$1"
  if [[ "$value" =~ [[:cntrl:]] ]]; then die "refusing a value with control characters: $value"; fi
  value="${value//\\/\\\\}"
  value="${value//\"/\\\"}"
  printf '"%s"' "$value"
}

# The project's version, as the build names it.
project_version() {
  sed -n 's/^project([^)]*VERSION \([0-9][0-9A-Za-z.+_-]*\).*/\1/p' "$repository/CMakeLists.txt" | head -n 1
}

# The semantic revision of a source tree: its git commit when it has one.
source_revision() {
  git -C "$1" rev-parse --short=12 HEAD 2>/dev/null || echo "working-tree"
}

# Installed tool versions, for the manifest's [tools] table.
fuseki_version() {
  local version
  version="$(dpkg-query -W -f='${Version}' libapache-jena-java 2>/dev/null || true)"
  version="${version%%[-+~]*}"
  echo "${version:-unknown}"
}
java_version() {
  local version
  version="$(java -version 2>&1 | sed -n 's/.*version "\([^"]*\)".*/\1/p' | head -n 1 || true)"
  echo "${version:-unknown}"
}

# Creates a virtual environment at $1 whose bin/python is a real file (not a
# symbolic link): the manifest rules only accept canonical interpreters.
make_venv() {
  local target="$1" python
  if [ -L "$target/bin/python" ]; then
    echo "$(basename "$0"): recreating $target: its bin/python is a symbolic link" >&2
  fi
  if [ ! -f "$target/bin/python" ] || [ -L "$target/bin/python" ]; then
    for python in /usr/bin/python3 python3; do
      if "$python" -m venv --copies --clear --without-pip "$target" 2>/dev/null; then break; fi
    done
  fi
  if [ ! -f "$target/bin/python" ] || [ -L "$target/bin/python" ]; then
    die "cannot create a virtual environment with a real bin/python at $target (is python3-venv installed?)"
  fi
}

# Copies the service source tree $1 into $2 (merged over what is there).
copy_source() {
  local from="$1" to="$2"
  [ -d "$from" ] || die "source tree $from is not a directory"
  mkdir -p "$to"
  if [ "$(realpath "$from")" != "$(realpath "$to")" ]; then
    cp -R "$from/." "$to/"
  fi
}

# Writes the readiness identity file $1 (compact JSON, keys sorted).
# Arguments: file, runtime id, runtime version, release version or "", semantic revision.
write_identity() {
  local file="$1" id="$2" runtime_version="$3" release="$4" semantic="$5" release_json=null
  if [ -n "$release" ]; then release_json="$(quoted "$release")"; fi
  mkdir -p "$(dirname "$file")"
  printf '{"environment_kind":%s,"release_version":%s,"runtime_id":%s,"runtime_version":%s,"semantic_revision":%s}\n' \
    "$(quoted "$id")" "$release_json" "$(quoted "$id")" "$(quoted "$runtime_version")" "$(quoted "$semantic")" >"$file"
}
