#!/usr/bin/env bash
# Starts snmpsimd on 127.0.0.1 and a free high port, serving the profiles of
# a folder (the community selects the file: -c live serves live.snmprec),
# waits until it answers and prints its address, 127.0.0.1:PORT.
#
#   sim/start.sh [--data-dir DIR] [--state-dir DIR] [--community NAME] [--port N]
#                [-- SNMPSIMD-OPTION...]
#
# --data-dir   profiles to serve (default: this folder)
# --state-dir  where the pid, port and log go (default: build/sim, or
#              $TAVREL_SIM_STATE); sim/stop.sh takes the same
# --community  profile asked for to tell that the agent is up (default: live)
# --port       port to listen on (default: a free one; the examples/
#              configurations name 11161)
# --help       print this text and exit
# --           what follows goes to snmpsimd as it is, such as an SNMPv3 user
#              (--v3-user=NAME --v3-auth-key=... --v3-auth-proto=SHA256 ...)
#
# snmpsimd reads a copy of the profiles and keeps its index cache beside it,
# in a folder of its own under /tmp (or $TMPDIR when not root) that
# sim/stop.sh removes. Run as root, snmpsimd drops to nobody:nogroup, which
# must reach both; a checkout under /root, or a path with a space, then
# works as it is, and no permission of the caller's folders changes.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
data_dir=$here
state_dir=${TAVREL_SIM_STATE:-$here/../build/sim}
community=live
port=""
extra=()

while [ $# -gt 0 ]; do
  case $1 in
    --data-dir) data_dir=$2; shift 2 ;;
    --state-dir) state_dir=$2; shift 2 ;;
    --community) community=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    -h | --help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) echo "sim/start.sh: unknown argument $1 (--help explains)" >&2; exit 2 ;;
  esac
done

command -v snmpsimd >/dev/null || { echo "sim/start.sh: snmpsimd missing: run scripts/deps.sh" >&2; exit 1; }
mkdir -p "$state_dir"
state_dir=$(cd "$state_dir" && pwd)
data_dir=$(cd "$data_dir" && pwd)

if [ -f "$state_dir/snmpsimd.pid" ] && kill -0 "$(cat "$state_dir/snmpsimd.pid")" 2>/dev/null; then
  echo "sim/start.sh: a simulator already runs from $state_dir (pid $(cat "$state_dir/snmpsimd.pid")); run sim/stop.sh" >&2
  exit 1
fi

if [ -z "$port" ]; then
  port=$(python3 -c 'import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])')
fi

as_root=()
tmp_root=${TMPDIR:-/tmp}
if [ "$(id -u)" -eq 0 ]; then
  as_root=(--process-user=nobody --process-group=nogroup)
  tmp_root=/tmp
fi
run_dir=$(mktemp -d "$tmp_root/tavrel-sim.XXXXXX")
echo "$run_dir" >"$state_dir/run-dir"
cleanup_run_dir() { rm -rf "$run_dir" "$state_dir/run-dir"; }
mkdir "$run_dir/data" "$run_dir/cache"
cp -R "$data_dir/." "$run_dir/data/"
if [ "${#as_root[@]}" -gt 0 ]; then
  chown -R nobody:nogroup "$run_dir"
fi

log=$state_dir/snmpsimd.log
snmpsimd --data-dir="$run_dir/data" --cache-dir="$run_dir/cache" \
  --agent-udpv4-endpoint="127.0.0.1:$port" "${as_root[@]}" "${extra[@]}" \
  --logging-method=stderr >"$log" 2>&1 </dev/null &
pid=$!
echo "$pid" >"$state_dir/snmpsimd.pid"
echo "$port" >"$state_dir/port"

# The first start builds the index of every profile; that takes a moment.
for _ in $(seq 1 120); do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "sim/start.sh: snmpsimd ended at start-up; its log ($log) ends with:" >&2
    tail -n 20 "$log" >&2
    rm -f "$state_dir/snmpsimd.pid"
    cleanup_run_dir
    exit 1
  fi
  if snmpget -v2c -c "$community" -t 0.5 -r 0 -Oqv "127.0.0.1:$port" 1.3.6.1.2.1.1.1.0 >/dev/null 2>&1; then
    echo "127.0.0.1:$port"
    exit 0
  fi
  sleep 0.25
done
echo "sim/start.sh: snmpsimd (pid $pid) did not answer on 127.0.0.1:$port for community $community" >&2
kill "$pid" 2>/dev/null || true
rm -f "$state_dir/snmpsimd.pid"
cleanup_run_dir
exit 1
