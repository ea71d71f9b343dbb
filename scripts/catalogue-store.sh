#!/usr/bin/env bash
# Starts and stops the local catalogue store (tools/catalogue-store) in the
# background.
#
# Usage:
#   catalogue-store.sh start --state-dir DIR [--dataset NAME] [--port N] FILE...
#       Builds the store if needed, starts it on the TriG/Turtle FILEs, waits
#       until it answers a query and prints the bound port on standard output.
#       --port 0 (the default) picks a free port; the dataset defaults to
#       "catalogue", so the query endpoint is
#       http://127.0.0.1:PORT/DATASET/query. DIR keeps store.pid, store.port
#       and store.log.
#   catalogue-store.sh stop --state-dir DIR
#       Stops the store started with that state directory and waits until it
#       has gone.
#
# Environment: CATALOGUE_STORE_START_TIMEOUT (seconds to wait for the store to
# answer, default 60), CATALOGUE_STORE_JAVA_OPTIONS (more JVM options, e.g. a
# larger -Xmx for a large catalogue), CATALOGUE_STORE_BUILD_DIR (default build/catalogue-store),
# JAVA_HOME.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${CATALOGUE_STORE_BUILD_DIR:-$root/build/catalogue-store}"
java="${JAVA_HOME:+$JAVA_HOME/bin/}java"
main_class=CatalogueStore

help() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0; }
usage() {
  echo "Usage: $0 start --state-dir DIR [--dataset NAME] [--port N] FILE..." >&2
  echo "       $0 stop --state-dir DIR" >&2
  exit 2
}

# Prints field $2 of /proc/$1/stat (1-based; the command name, which may hold
# blanks, counts as one field).
stat_field() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  local -a fields
  read -r -a fields <<<"${stat##*) }"
  echo "${fields[$(($2 - 3))]}"
}

# True while process $1 exists and is not a zombie.
alive() {
  local state
  state="$(stat_field "$1" 3)" && [[ $state != Z ]]
}

# Prints the pid recorded in state directory $1 if that very process (same
# pid and start time, running the store) is still alive.
recorded_store() {
  local pid start
  [[ -f $1/store.pid ]] || return 1
  read -r pid start <"$1/store.pid" || return 1
  [[ $pid =~ ^[0-9]+$ ]] && alive "$pid" || return 1
  [[ "$(stat_field "$pid" 22)" == "$start" ]] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q " $main_class " || return 1
  echo "$pid"
}

# Waits up to $2 tenths of a second for process $1 to end.
wait_gone() {
  local tries=$2
  while alive "$1" && ((tries-- > 0)); do sleep 0.1; done
  ! alive "$1"
}

start() {
  local state_dir="" dataset=catalogue port=0
  local -a files=()
  while (($#)); do
    case $1 in
      --state-dir) state_dir=${2:?}; shift 2 ;;
      --dataset) dataset=${2:?}; shift 2 ;;
      --port) port=${2:?}; shift 2 ;;
      -h | --help) help ;;
      --*) usage ;;
      *)
        [[ -f $1 ]] || { echo "catalogue-store: no such file: $1" >&2; exit 1; }
        files+=("$1"); shift ;;
    esac
  done
  [[ -n $state_dir ]] || usage
  mkdir -p "$state_dir"
  state_dir="$(realpath "$state_dir")"
  local log="$state_dir/store.log" port_file="$state_dir/store.port"

  local pid
  if pid="$(recorded_store "$state_dir")"; then
    echo "catalogue-store: already running in $state_dir (pid $pid)" >&2
    exit 1
  fi
  "$root/scripts/build-store.sh"
  rm -f "$state_dir/store.pid" "$port_file"

  local -a options
  mapfile -t options <"$build_dir/jvm-options"
  # shellcheck disable=SC2086 # extra JVM options, split on blanks
  "$java" "${options[@]}" ${CATALOGUE_STORE_JAVA_OPTIONS:-} -cp "$(cat "$build_dir/classpath")" "$main_class" \
    --port "$port" --port-file "$port_file" --dataset "$dataset" "${files[@]}" \
    </dev/null >"$log" 2>&1 &
  pid=$!
  disown "$pid"
  echo "$pid $(stat_field "$pid" 22)" >"$state_dir/store.pid"

  local deadline=$((SECONDS + ${CATALOGUE_STORE_START_TIMEOUT:-60})) bound=""
  while :; do
    if ! alive "$pid"; then
      echo "catalogue-store: the store exited during start; its log:" >&2
      cat "$log" >&2
      rm -f "$state_dir/store.pid"
      exit 1
    fi
    if [[ -s $port_file ]]; then
      bound="$(cat "$port_file")"
      if curl -fsS -o /dev/null --max-time 5 \
        "http://127.0.0.1:$bound/$dataset/query?query=ASK%7B%7D" 2>/dev/null; then
        break
      fi
    fi
    if ((SECONDS >= deadline)); then
      echo "catalogue-store: the store did not answer within ${CATALOGUE_STORE_START_TIMEOUT:-60}s; its log:" >&2
      cat "$log" >&2
      kill -KILL "$pid" 2>/dev/null || true
      rm -f "$state_dir/store.pid"
      exit 1
    fi
    sleep 0.05
  done
  echo "$bound"
}

stop() {
  local state_dir=""
  while (($#)); do
    case $1 in
      --state-dir) state_dir=${2:?}; shift 2 ;;
      -h | --help) help ;;
      *) usage ;;
    esac
  done
  [[ -n $state_dir ]] || usage

  local pid
  if pid="$(recorded_store "$state_dir")"; then
    kill -TERM "$pid" 2>/dev/null || true
    if ! wait_gone "$pid" 100; then
      kill -KILL "$pid" 2>/dev/null || true
      wait_gone "$pid" 50 || { echo "catalogue-store: pid $pid does not end" >&2; exit 1; }
    fi
  elif [[ -f $state_dir/store.pid ]]; then
    echo "catalogue-store: no store running for $state_dir (stale pid file removed)" >&2
  fi
  rm -f "$state_dir/store.pid" "$state_dir/store.port"
}

case ${1:-} in
  start) shift; start "$@" ;;
  stop) shift; stop "$@" ;;
  -h | --help) help ;;
  *) usage ;;
esac
