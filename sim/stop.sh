#!/usr/bin/env bash
# Stops the simulator that sim/start.sh started from the same state folder.
#
#   sim/stop.sh [--state-dir DIR]
#
# --state-dir  the folder sim/start.sh was given (default: build/sim, or
#              $TAVREL_SIM_STATE)
# --help       print this text and exit
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
state_dir=${TAVREL_SIM_STATE:-$here/../build/sim}
while [ $# -gt 0 ]; do
  case $1 in
    --state-dir) state_dir=$2; shift 2 ;;
    -h | --help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) echo "sim/stop.sh: unknown argument $1 (--help explains)" >&2; exit 2 ;;
  esac
done

pidfile=$state_dir/snmpsimd.pid
# The private copy of the profiles and the cache (see sim/start.sh).
remove_run_dir() {
  local run_dir
  [ -f "$state_dir/run-dir" ] || return 0
  run_dir=$(cat "$state_dir/run-dir")
  case $run_dir in */tavrel-sim.*) rm -rf "$run_dir" ;; esac
  rm -f "$state_dir/run-dir"
}
if [ ! -f "$pidfile" ]; then
  echo "sim/stop.sh: no simulator started from $state_dir" >&2
  remove_run_dir
  exit 0
fi
pid=$(cat "$pidfile")
if kill -0 "$pid" 2>/dev/null; then
  kill -TERM "$pid"
  for _ in $(seq 1 40); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.25
  done
  if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
fi
rm -f "$pidfile"
remove_run_dir
echo "sim/stop.sh: simulator (pid $pid) stopped"
