#!/usr/bin/env bash
# The demo: installs what it needs (scripts/deps.sh demo), builds the plug-in
# and the stand-in host runner without the test suite (preset "demo"), starts
# the controller simulator with its live profile, and runs the plug-in
# against it in mode 5 with a threshold on a moving value, so that an alarm
# is raised and later cleared. Shows the decoded records and the events,
# reports what the history holds and stops the simulator. The device and
# its settings are examples/demo.json's; the demo points it at its own
# build and at the simulator's port.
#
#   bash scripts/demo.sh [--metrics]
#
# --metrics  an optional last step: the runner keeps sampling with its
#            Prometheus exporter on, prints the /metrics address and runs
#            until Ctrl-C.
# --help     print this text and exit.
# Environment: TAVREL_SKIP_DEPS=1 skips the package step, TAVREL_JOBS sets
# the build parallelism, TAVREL_DEMO_BUILD the build folder (default
# build/demo; it is configured with the demo preset), TAVREL_METRICS_ADDRESS
# the exporter's address (default 127.0.0.1:9464). The demo's own files are
# in <build folder>/run.
set -euo pipefail

metrics=0
usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"; }
case "${1:-}" in
  --metrics) metrics=1 ;;
  -h | --help) usage; exit 0 ;;
  "") ;;
  *) echo "usage: scripts/demo.sh [--metrics] (--help explains)" >&2; exit 2 ;;
esac

cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
build=${TAVREL_DEMO_BUILD:-$root/build/demo}
demo=$build/run
runner=$build/smdhost
plugin=$build/tavrel.so

say() { printf '\n=== %s\n' "$*"; }

if [ "${TAVREL_SKIP_DEPS:-0}" != 1 ]; then
  say "dependencies (scripts/deps.sh demo)"
  bash scripts/deps.sh demo
fi

say "build (demo preset: plug-in and runner, no tests)"
cmake --preset demo -B "$build" >/dev/null
cmake --build "$build" --parallel "${TAVREL_JOBS:-$(nproc)}"

mkdir -p "$demo"
rm -f "$demo"/history.db "$demo"/history.db-wal "$demo"/history.db-shm
stop_sim() { bash sim/stop.sh --state-dir "$demo/sim" >/dev/null 2>&1 || true; }
trap stop_sim EXIT

say "simulator (sim/start.sh, profile sim/live.snmprec)"
address=$(bash sim/start.sh --state-dir "$demo/sim" --community live)
echo "snmpsimd answers on $address"

# oid_7_1_3_1_1_0 moves as 230 + 30 sin(t/2) (period about 12.6 s); the
# example's threshold raises at 245 and clears at 215, so a run of 24
# one-second ticks sees at least one raise and one clear wherever in the
# wave it starts. The example names the plug-in of build/demo and a fixed
# port; this run's are put in its place.
# point_config EXAMPLE OUT [drop-ticks]
point_config() {
  python3 - "$1" "$2" "$plugin" "$address" "${3:-}" <<'PY'
import json, sys
example, out, plugin, address, drop_ticks = sys.argv[1:6]
with open(example) as f:
    config = json.load(f)
config["plugin"] = plugin
for device in config["devices"]:
    device["address"] = address
if drop_ticks:
    config.pop("ticks", None)
with open(out, "w") as f:
    json.dump(config, f, indent=2)
    f.write("\n")
PY
}
point_config examples/demo.json "$demo/demo.json"
echo "configuration: $demo/demo.json"

say "one round, the whole decoded record"
"$runner" "$demo/demo.json" --ticks 1 --history "$demo/history.db" 2>/dev/null

say "24 ticks: restored record first, then the moving value and its alarm"
# The runner's own progress and the plug-in's diagnostics go to stderr.
"$runner" "$demo/demo.json" --history "$demo/history.db" --restore \
  --fields oid_7_1_3_1_1_0,oid_7_1_3_2_3_0,oid_1_1_1_0 2>"$demo/runner.log" | tee "$demo/events.txt"
grep -E '^smdhost: (tick 24|history)' "$demo/runner.log" || true

say "summary"
raised=$(grep -c '  raised  ' "$demo/events.txt" || true)
cleared=$(grep -c '  cleared  ' "$demo/events.txt" || true)
rows=$("$runner" history --db "$demo/history.db" --data-id 7 | wc -l)
echo "alarm raised $raised time(s), cleared $cleared time(s)"
echo "history $demo/history.db holds $rows records of data id 7"
echo "(smdhost history --db $demo/history.db --data-id 7 --csv exports them)"

if [ "$metrics" = 1 ]; then
  say "Prometheus exporter (until Ctrl-C)"
  metrics_address=${TAVREL_METRICS_ADDRESS:-127.0.0.1:9464}
  # The same device, ticking until stopped.
  point_config examples/demo.json "$demo/metrics.json" drop-ticks
  echo "metrics: http://$metrics_address/metrics"
  echo "  (curl -s http://$metrics_address/metrics | grep tavrel_; Ctrl-C stops)"
  echo "runner output: $demo/metrics-events.txt, its log: $demo/metrics.log"
  # A Ctrl-C reaches the runner too; it stops cleanly and exits 0.
  metrics_status=0
  "$runner" "$demo/metrics.json" --metrics "$metrics_address" --history "$demo/history.db" \
    >"$demo/metrics-events.txt" 2>"$demo/metrics.log" || metrics_status=$?
  if [ "$metrics_status" != 0 ]; then
    echo "demo: the runner exited with status $metrics_status:" >&2
    grep '^smdhost:' "$demo/metrics.log" | head -5 >&2
  fi
fi

say "simulator stopped"
stop_sim
trap - EXIT
if [ "$raised" -lt 1 ] || [ "$cleared" -lt 1 ]; then
  echo "demo: expected an alarm raised and cleared" >&2
  exit 1
fi
