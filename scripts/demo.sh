#!/usr/bin/env bash
# The demo: installs what it needs (scripts/deps.sh demo), builds the plug-in
# and the stand-in host runner without the test suite (preset "demo"), starts
# the controller simulator with its live profile, and runs the plug-in
# against it in mode 5 with a threshold on a moving value, so that an alarm
# is raised and later cleared. Shows the decoded records and the events,
# reports what the history holds and stops the simulator.
#
#   bash scripts/demo.sh [--metrics]
#
# --metrics  an optional last step: the runner keeps sampling with its
#            Prometheus exporter on, prints the /metrics address and runs
#            until Ctrl-C.
# Environment: TAVREL_SKIP_DEPS=1 skips the package step, TAVREL_JOBS sets
# the build parallelism, TAVREL_DEMO_BUILD the build folder (default
# build/demo; it is configured with the demo preset), TAVREL_METRICS_ADDRESS
# the exporter's address (default 127.0.0.1:9464). The demo's own files are
# in <build folder>/run.
set -euo pipefail

metrics=0
case "${1:-}" in
  --metrics) metrics=1 ;;
  "") ;;
  *) echo "usage: scripts/demo.sh [--metrics]" >&2; exit 2 ;;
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
# threshold raises at 245 and clears at 215, so a run of 24 one-second ticks
# sees at least one raise and one clear wherever in the wave it starts.
cat >"$demo/demo.json" <<JSON
{
  "plugin": "$plugin",
  "tick_seconds": 1,
  "ticks": 24,
  "devices": [
    {
      "data_id": 7,
      "address": "$address",
      "settings": {
        "appSetting": {"b_mode": "5", "community": "live", "check_values": "1"},
        "thresholdSetting": {
          "supply": {"ID": "7001", "SignalName": "oid_7_1_3_1_1_0",
                     "UpValue": "245", "UpReconverValue": "215", "UpAlarmLevel": "2"}
        }
      }
    }
  ]
}
JSON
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
  sed '/"ticks": 24,/d' "$demo/demo.json" >"$demo/metrics.json"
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
