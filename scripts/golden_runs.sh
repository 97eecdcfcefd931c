#!/usr/bin/env bash
# Runs the runner and plug-in of one build through a fixed set of runs and
# writes what each run shows to a folder, so that two builds can be compared
# byte for byte: standard output, standard error, exit status and the files a
# run writes (the history's exports, a /metrics scrape). Times, ports, PIDs,
# durations, the record's own stamp and temporary paths are normalised.
#
#   bash scripts/golden_runs.sh BUILD OUT
#
# BUILD  a native build folder holding smdhost and tavrel.so (build/native)
# OUT    the folder the outputs go to (made; emptied first)
#
# The runs: help and usage errors, fields, check of broken and good files,
# the demo's configuration for a few rounds, a dead agent, an SNMPv3 device,
# a reload (SIGHUP with a changed configuration), --restore, a scrape of
# /metrics and history in its three forms. snmpsimd serves the controller
# profile (also under the demo's community, so that the values hold still) on
# 127.0.0.1 and a free port, with an SNMPv3 user; the script starts and stops
# it. Every run is bounded in time (`timeout`, or a watchdog for the runs
# that get signals).
#
# Baseline: main at 3a2c2185cdaed5ae9d8ba33c4cbf3c5d4d74e13a (before the
# code was reshaped so that each fact lives in one place), built with the
# native preset from a scratch copy. Compare a build with it so:
#
#   mkdir /tmp/golden-base && git archive 3a2c218 | tar -x -C /tmp/golden-base
#   (cd /tmp/golden-base && cmake --preset native &&
#    cmake --build --preset native -j8 --target smdhost_runner tavrel)
#   bash scripts/golden_runs.sh /tmp/golden-base/build/native /tmp/golden-base.out
#   bash scripts/golden_runs.sh build/native /tmp/golden-new.out
#   diff -r /tmp/golden-base.out /tmp/golden-new.out
#
# Two runs of the same build give the same folder; the diff is empty when the
# outputs are byte-equal after normalisation.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: scripts/golden_runs.sh BUILD OUT" >&2
  exit 2
fi
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "$1" && pwd)
runner=$build/smdhost
plugin=$build/tavrel.so
[ -x "$runner" ] || { echo "golden_runs: no runner at $runner" >&2; exit 2; }
[ -f "$plugin" ] || { echo "golden_runs: no plug-in at $plugin" >&2; exit 2; }
mkdir -p "$2"
out=$(cd "$2" && pwd)
find "$out" -mindepth 1 -delete

tmp_root=${TMPDIR:-/tmp}
[ "$(id -u)" -eq 0 ] && tmp_root=/tmp
work=$(mktemp -d "$tmp_root/golden.XXXXXX")
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket, sys
kind = socket.SOCK_DGRAM if sys.argv[1] == "udp" else socket.SOCK_STREAM
s = socket.socket(socket.AF_INET, kind)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])' "$1"
}

# --- the agent: snmpsimd with the controller profile and a v3 user --------
v3_user=golden-user
v3_auth=golden-auth-pass
v3_priv=golden-priv-pass
mkdir -p "$work/sim/data" "$work/sim/cache"
cp "$root/sim/controller.snmprec" "$work/sim/data/controller.snmprec"
# The demo's community names the live profile, whose values move; here it
# gets the still one.
cp "$root/sim/controller.snmprec" "$work/sim/data/live.snmprec"
as_root=()
if [ "$(id -u)" -eq 0 ]; then
  as_root=(--process-user=nobody --process-group=nogroup)
  chmod 755 "$work"
  chown -R nobody:nogroup "$work/sim"
fi
sim_port=$(free_port udp)
snmpsimd --data-dir="$work/sim/data" --cache-dir="$work/sim/cache" \
  --agent-udpv4-endpoint="127.0.0.1:$sim_port" "${as_root[@]}" \
  --v3-user="$v3_user" --v3-auth-key="$v3_auth" --v3-auth-proto=SHA256 \
  --v3-priv-key="$v3_priv" --v3-priv-proto=AES \
  --logging-method=stderr >"$work/snmpsimd.log" 2>&1 </dev/null &
sim_pid=$!
up=0
for _ in $(seq 1 120); do
  kill -0 "$sim_pid" 2>/dev/null || break
  if snmpget -v2c -c controller -t 0.5 -r 0 -Oqv "127.0.0.1:$sim_port" 1.3.6.1.2.1.1.1.0 >/dev/null 2>&1; then
    up=1
    break
  fi
  sleep 0.25
done
if [ "$up" != 1 ]; then
  echo "golden_runs: snmpsimd did not answer on 127.0.0.1:$sim_port; its log:" >&2
  tail -n 20 "$work/snmpsimd.log" >&2
  exit 1
fi
agent=127.0.0.1:$sim_port
dead=127.0.0.1:$(free_port udp)

# --- normalisation ---------------------------------------------------------
# normalise FILE: rewrites FILE in place.
normalise() {
  python3 - "$1" "$work" "$build" "$root" "$sim_port" "${dead##*:}" "${metrics_port:-0}" <<'PY'
import re, sys
path, work, build, root, sim_port, dead_port, metrics_port = sys.argv[1:8]
with open(path, "rb") as f:
    text = f.read().decode("utf-8", "surrogateescape")
for value, name in ((work, "WORK"), (build, "BUILD"), (root, "ROOT")):
    text = text.replace(value, name)
text = re.sub(r"127\.0\.0\.1:" + sim_port + r"\b", "127.0.0.1:AGENT_PORT", text)
text = re.sub(r"127\.0\.0\.1:" + dead_port + r"\b", "127.0.0.1:DEAD_PORT", text)
if metrics_port != "0":
    text = re.sub(r"127\.0\.0\.1:" + metrics_port + r"\b", "127.0.0.1:METRICS_PORT", text)
# The version's commit differs from build to build, and a build outside a
# git checkout has none.
text = re.sub(r'(smdhost |version=")(\d+\.\d+\.\d+)(\+g[0-9a-f]+(\.dirty)?)?', r"\1\2+COMMIT", text)
# ISO 8601 times, with or without an offset, and the record's stamp bytes
# (the last 7 bytes of record_hex).
text = re.sub(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)?", "TIME", text)
text = re.sub(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)?", "TIME", text)
text = re.sub(r"\b([0-9a-f]{2208})[0-9a-f]{14}\b", r"\1STAMPSTAMPSTAM", text)
# Seconds counted between events, and Unix times.
text = re.sub(r'("down_seconds":)\s*[0-9.eE+-]+', r"\1 N", text)
text = re.sub(r"\b(after|for) [0-9]+(\.[0-9]+)? s\b", r"\1 N s", text)
# A record's age on the landing page.
text = re.sub(r"<td>[0-9]+\.[0-9] s</td>", "<td>N s</td>", text)
text = re.sub(r"\b1[6-9]\d{8}(\.\d+)?\b", "UNIXTIME", text)
# PIDs.
text = re.sub(r"\bpid[ =:]+\d+", "pid PID", text)
with open(path, "wb") as f:
    f.write(text.encode("utf-8", "surrogateescape"))
PY
}

# run NAME [timeout-seconds] -- COMMAND...: runs COMMAND in $work/cwd with
# its outputs in OUT/NAME.{out,err,status}.
run() {
  local name=$1 limit=60
  shift
  if [ "$1" != -- ]; then limit=$1; shift; fi
  shift
  local status=0
  (cd "$work/cwd" && timeout -k 5 "$limit" "$@") >"$out/$name.out" 2>"$out/$name.err" </dev/null || status=$?
  echo "$status" >"$out/$name.status"
  normalise "$out/$name.out"
  normalise "$out/$name.err"
}

# keep NAME FILE: a file a run wrote, normalised, into OUT.
keep() {
  cp "$2" "$out/$1"
  normalise "$out/$1"
}

mkdir -p "$work/cwd"
# Mode 1's dictionary, found by data id from the working folder.
cp -R "$root/examples/ini" "$work/cwd/ini"

# write_config FILE TICK_SECONDS TICKS DEVICES-JSON
write_config() {
  python3 - "$@" "$plugin" <<'PY'
import json, sys
path, tick_seconds, ticks, devices, plugin = sys.argv[1:6]
config = {"plugin": plugin, "tick_seconds": float(tick_seconds) if "." in tick_seconds else int(tick_seconds)}
if ticks != "-":
    config["ticks"] = int(ticks)
config["devices"] = json.loads(devices)
with open(path, "w") as f:
    json.dump(config, f, indent=2)
    f.write("\n")
PY
}

# start_bounded PREFIX COMMAND...: starts COMMAND in the background (its pid
# in started_pid, so that signals reach it and not a wrapper), outputs in
# PREFIX.{out,err}; a watchdog kills it after 60 s. end_bounded PID PREFIX
# waits for it and writes PREFIX.status.
start_bounded() {
  local prefix=$1
  shift
  (cd "$work/cwd" && exec "$@" >"$prefix.out" 2>"$prefix.err" </dev/null) &
  started_pid=$!
  (sleep 60 && kill -KILL "$started_pid" 2>/dev/null) >/dev/null 2>&1 &
  watchdog_pid=$!
}
end_bounded() {
  local status=0
  wait "$1" || status=$?
  kill "$watchdog_pid" 2>/dev/null || true
  wait "$watchdog_pid" 2>/dev/null || true
  echo "$status" >"$2.status"
}

# wait_for FILE PATTERN SECONDS: until FILE holds a line matching PATTERN.
wait_for() {
  for _ in $(seq 1 $(($3 * 10))); do
    if grep -qE "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "golden_runs: $1 never showed /$2/" >&2
  return 1
}

# --- help and usage errors ---------------------------------------------------
run help -- "$runner" --help
run help-run -- "$runner" run --help
run help-history -- "$runner" history --help
run help-fields -- "$runner" help fields
run help-check -- "$runner" check --help
run version -- "$runner" --version
run usage-none -- "$runner"
run usage-unknown-option -- "$runner" run x.json --frobnicate
run usage-needs-value -- "$runner" run x.json --fields --json
run usage-bad-ticks -- "$runner" run x.json --ticks zero
run usage-restore-alone -- "$runner" run x.json --restore
run usage-history-no-db -- "$runner" history --data-id 7
run usage-missing-config -- "$runner" run "$work/none.json"
run usage-bad-duration -- "$runner" run x.json --history h.db --history-keep 5w

# --- fields --------------------------------------------------------------------
run fields -- "$runner" fields
run fields-json -- "$runner" fields --json

# --- check ---------------------------------------------------------------------
printf '{"plugin": "x.so", "devices": [\n' >"$work/broken-json.json"
run check-invalid-json -- "$runner" check "$work/broken-json.json"
write_config "$work/check-bad.json" 1 - '[
  {"data_id": 7, "address": "127.0.0.1:99999",
   "settings": {"appSetting": {"comunity": "x", "timeout_ms": "0", "retries": "abc",
                               "max_repetitions": "5000", "use_thread": "4294967296",
                               "b_mode": "5", "non_repeaters": "1x"},
                "thresholdSetting": {"s": {"ID": "1", "SignalName": "oid_9_9",
                                           "UpValue": "10", "UpReconverValue": "20"}},
                "appSettings": {}}},
  {"data_id": 8, "address": "localhost",
   "settings": {"appSetting": {"version": "3", "security_name": "u",
                               "security_level": "authpriv", "auth_protocol": "MD5",
                               "priv_protocol": "DES", "auth_passphrase": "short"}}},
  {"data_id": 10, "address": "[::1]:161",
   "settings": {"appSetting": {"version": "3", "security_name": "u", "auth_protocol": "md5",
                               "priv_protocol": "DES", "auth_passphrase": "long-enough-1",
                               "priv_passphrase": "long-enough-2", "security_level": "authPriv"}}},
  {"data_id": 9, "address": "127.0.0.1:161",
   "settings": {"appSetting": {"version": "2", "b_mode": "1", "community": "c\u00ff"}}}
]'
run check-bad -- "$runner" check "$work/check-bad.json"
write_config "$work/check-good.json" 1 2 "[{\"data_id\": 7, \"address\": \"$agent\",
  \"settings\": {\"appSetting\": {\"community\": \"controller\", \"b_mode\": \"0\"}}},
  {\"data_id\": 103, \"address\": \"$agent\",
  \"settings\": {\"appSetting\": {\"community\": \"controller\", \"b_mode\": \"1\", \"check_values\": \"1\"}}}]"
run check-good -- "$runner" check "$work/check-good.json"
run check-demo -- "$runner" check "$root/examples/demo.json"
run check-site -- "$runner" check "$root/examples/site.json"

# --- the demo's configuration, a few rounds -------------------------------------
python3 - "$root/examples/demo.json" "$work/demo.json" "$plugin" "$agent" <<'PY'
import json, sys
example, path, plugin, address = sys.argv[1:5]
with open(example) as f:
    config = json.load(f)
config["plugin"] = plugin
config["ticks"] = 3
for device in config["devices"]:
    device["address"] = address
with open(path, "w") as f:
    json.dump(config, f, indent=2)
    f.write("\n")
PY
run demo-table -- "$runner" "$work/demo.json" --history "$work/demo.db"
run demo-json -- "$runner" run "$work/demo.json" --json --fields oid_7_1_3_1_1_0,oid_1_1_1_0
run demo-quiet-changes -- "$runner" "$work/demo.json" -q --alarms changes --fields oid_7_1_3_1_1_0
run demo-log-json -- "$runner" "$work/demo.json" --log-format json --fields oid_1_1_1_0
run demo-check -- "$runner" "$work/demo.json" --check --ticks 1 --fields oid_1_1_1_0

# --- a dead agent ----------------------------------------------------------------
write_config "$work/dead.json" 1 2 "[{\"data_id\": 11, \"address\": \"$dead\",
  \"settings\": {\"appSetting\": {\"community\": \"controller\", \"b_mode\": \"0\",
                                 \"timeout_ms\": \"200\", \"retries\": \"0\"}}}]"
run dead-table -- "$runner" "$work/dead.json"
run dead-json -- "$runner" "$work/dead.json" --json

# --- an SNMPv3 device ---------------------------------------------------------------
printf '%s\n' "$v3_auth" >"$work/v3.auth"
printf '%s\n' "$v3_priv" >"$work/v3.priv"
chmod 600 "$work/v3.auth" "$work/v3.priv"
v3_settings() { # LEVEL AUTH-FILE
  printf '{"appSetting": {"b_mode": "0", "version": "3", "security_name": "%s",
    "security_level": "%s", "context_name": "controller", "auth_protocol": "SHA-256",
    "priv_protocol": "AES", "auth_passphrase_file": "%s", "priv_passphrase_file": "%s",
    "timeout_ms": "500", "retries": "0"}}' "$v3_user" "$1" "$2" "$work/v3.priv"
}
printf 'not-the-passphrase\n' >"$work/v3.wrong"
chmod 600 "$work/v3.wrong"
write_config "$work/v3.json" 1 2 "[
  {\"data_id\": 201, \"address\": \"$agent\", \"settings\": $(v3_settings authPriv "$work/v3.auth")},
  {\"data_id\": 202, \"address\": \"$agent\", \"settings\": $(v3_settings authPriv "$work/v3.wrong")}]"
run v3-table -- "$runner" "$work/v3.json" --fields oid_1_1_1_0,oid_7_1_3_1_1_0
run v3-json -- "$runner" "$work/v3.json" --json --fields oid_1_1_1_0
chmod 644 "$work/v3.priv"
run v3-check-mode -- "$runner" check "$work/v3.json"
chmod 600 "$work/v3.priv"

# --- --restore and history in its three forms ----------------------------------------
write_config "$work/restore.json" 1 1 "[{\"data_id\": 7, \"address\": \"$dead\",
  \"settings\": {\"appSetting\": {\"community\": \"controller\", \"b_mode\": \"0\",
                                 \"timeout_ms\": \"200\", \"retries\": \"0\"}}}]"
run restore-dead -- "$runner" "$work/restore.json" --history "$work/demo.db" --restore \
  --fields oid_7_1_3_1_1_0,oid_1_1_1_0
run restore-live-json -- "$runner" "$work/demo.json" --history "$work/demo.db" --restore --ticks 1 \
  --json --fields oid_7_1_3_1_1_0
run history-table -- "$runner" history --db "$work/demo.db" --data-id 7 --fields oid_7_1_3_1_1_0,oid_1_1_1_0
run history-csv -- "$runner" history --db "$work/demo.db" --data-id 7 --csv --limit 2
run history-json -- "$runner" history --db "$work/demo.db" --data-id 7 --json --fields oid_1_1_1_0
run history-none -- "$runner" history --db "$work/demo.db" --data-id 99
run history-not-db -- "$runner" history --db "$work/demo.json" --data-id 7
run history-since -- "$runner" history --db "$work/demo.db" --data-id 7 --since 2000-01-01 \
  --fields oid_1_1_1_0

# --- a reload (SIGHUP with a changed configuration) --------------------------------------
device_json() { # DATA_ID ADDRESS COMMUNITY
  printf '{"data_id": %s, "address": "%s", "settings": {"appSetting": {"community": "%s",
    "b_mode": "0", "timeout_ms": "200", "retries": "0"}}}' "$1" "$2" "$3"
}
write_config "$work/reload.json" 4 2 "[$(device_json 21 "$agent" controller),
  $(device_json 22 "$agent" controller), $(device_json 23 "$agent" controller)]"
start_bounded "$out/reload" "$runner" "$work/reload.json" --fields oid_1_1_1_0
reload_pid=$started_pid
wait_for "$out/reload.err" '^smdhost: tick 1/' 30
write_config "$work/reload.json" 4 2 "[$(device_json 21 "$agent" controller),
  $(device_json 23 "$agent" live), $(device_json 24 "$agent" controller)]"
kill -HUP "$reload_pid"
wait_for "$out/reload.err" '^smdhost: reloaded' 30
printf '{"plugin": ' >"$work/reload.json"
kill -HUP "$reload_pid"
wait_for "$out/reload.err" '^smdhost: reload refused' 30
end_bounded "$reload_pid" "$out/reload"
normalise "$out/reload.out"
normalise "$out/reload.err"

# --- a scrape of /metrics ----------------------------------------------------------------
metrics_port=$(free_port tcp)
write_config "$work/metrics.json" 30 - "[$(device_json 31 "$agent" controller),
  $(device_json 32 "$dead" controller)]"
start_bounded "$out/metrics-run" "$runner" "$work/metrics.json" \
  --metrics "127.0.0.1:$metrics_port" --fields oid_1_1_1_0
metrics_pid=$started_pid
wait_for "$out/metrics-run.err" '^smdhost: tick 1' 30
curl -s -o "$work/metrics.txt" "http://127.0.0.1:$metrics_port/metrics"
curl -s -o "$work/landing.html" "http://127.0.0.1:$metrics_port/"
curl -s -o "$work/reload-off.txt" -w '%{http_code}\n' -X POST "http://127.0.0.1:$metrics_port/-/reload" \
  >"$work/reload-off.code"
kill -TERM "$metrics_pid"
end_bounded "$metrics_pid" "$out/metrics-run"
normalise "$out/metrics-run.out"
normalise "$out/metrics-run.err"
# The exposition's values that follow the clock and the process.
python3 - "$work/metrics.txt" <<'PY'
import re, sys
path = sys.argv[1]
moving = re.compile(r"^(process_\w+|\w*(duration|timestamp|start_time)\w*)(\{[^}]*\})? ")
lines = []
with open(path) as f:
    for line in f:
        if not line.startswith("#") and moving.match(line):
            line = line.split(" ")[0] + " VALUE\n"
        lines.append(line)
with open(path, "w") as f:
    f.writelines(lines)
PY
keep metrics.txt "$work/metrics.txt"
keep landing.html "$work/landing.html"
keep reload-off.txt "$work/reload-off.txt"
keep reload-off.code "$work/reload-off.code"
