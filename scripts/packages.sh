#!/usr/bin/env bash
# The Debian packages, built and proven: what an operator installs.
#
#   bash scripts/packages.sh build [WORK]   (WORK defaults to build/packages)
#   bash scripts/packages.sh check [WORK]   (as root)
#
# build: dpkg-buildpackage -b for amd64 and, with the cross toolchain,
# -aarmhf, each from a copy of the tree in WORK/src-ARCH/ (dpkg-buildpackage
# writes its .deb files beside the tree it builds).
# check: lintian on both sets (no error, no warning); the armhf packages
# unpacked (dpkg-deb -x: an unpack, not an install, since this machine runs
# no ARM binaries but through qemu-arm) and their runner and plug-in doing one
# round under qemu-arm; then the amd64 packages installed with apt into a
# fresh Debian 12 root, booted with systemd-nspawn, and the unit run for real
# by its systemd: a site up in /metrics, a reload applied, a reload refused,
# a stop with no saved row lost, a restart after kill -9, none after exit 2,
# the SNMPv3 example through systemd credentials, and a minute of 100
# devices in steady state writing at most 10 journal lines. A step that cannot run
# fails the check; nothing is skipped.
#
# The root comes from a debootstrap of minbase kept in WORK/cache (made when
# missing; remove the folder to make it anew) and apt's downloads are kept in
# WORK/cache/apt, so a run needs the mirror only for apt's lists and what
# changed. Each step prints its time; its output is in WORK/logs/STEP.log.
# Environment: TAVREL_JOBS sets the build parallelism.
set -uo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 2
ROOT=$PWD
ACTION=${1:-}
WORK=${2:-$ROOT/build/packages}
JOBS=${TAVREL_JOBS:-$(nproc)}
SUITE=bookworm
VERSION=$(dpkg-parsechangelog -l "$ROOT/debian/changelog" -S Version)
LOGS=$WORK/logs

say() { printf 'packages: %s\n' "$*"; }

# The first line of a log that says what went wrong, else its last line.
first_error() {
  grep -m1 -E '^error' "$1" || grep -m1 -iE '(^|[^a-z])(e:|error|fatal|failed|not found|cannot|missing|unable|no such)' "$1" ||
    tail -n 1 "$1"
}

FAILED=0
# step NAME COMMAND...: runs a step with its output in LOGS/NAME.log and
# prints its time; a failed step marks the run failed and returns 1.
step() {
  local name=$1 start=$SECONDS
  shift
  if "$@" >"$LOGS/$name.log" 2>&1 </dev/null; then
    say "$name: done ($((SECONDS - start)) s)$(sed -n 's/^result: / - /p' "$LOGS/$name.log" | tr '\n' ' ')"
    return 0
  fi
  say "$name: FAILED ($((SECONDS - start)) s): $(first_error "$LOGS/$name.log")"
  say "  (log: $LOGS/$name.log)"
  FAILED=1
  return 1
}

# The tree as git knows it (committed or not, untracked files too, never
# build/), copied to DIR/tavrel-VERSION.
copy_tree() {
  local dest=$1/tavrel-$VERSION
  rm -rf "$1" && mkdir -p "$dest" || return 1
  git -C "$ROOT" ls-files -z -co --exclude-standard | grep -zv '^build/' |
    (cd "$ROOT" && tar --null -T - -c) | tar -x -C "$dest"
}

build_arch() {
  local arch=$1 dir=$WORK/src-$1 args=(-b -us -uc)
  copy_tree "$dir" || return 1
  # libsnmp-dev cannot be installed for amd64 and armhf at once, so the cross
  # build's Build-Depends cannot all be met by dpkg's count (-d): scripts/deps.sh
  # armhf unpacks the armhf net-snmp headers where debian/rules looks for them.
  [ "$arch" = amd64 ] || args=(-a"$arch" -d "${args[@]}")
  (cd "$dir/tavrel-$VERSION" &&
    DEB_BUILD_OPTIONS="parallel=$JOBS nocheck" dpkg-buildpackage "${args[@]}") || return 1
  ls -l "$dir"/*.deb
  for deb in "$dir"/*.deb; do
    echo "result: $(basename "$deb") $(du -k "$deb" | cut -f1) KiB"
  done
}

do_build() {
  mkdir -p "$LOGS"
  step build-amd64 build_arch amd64 || return 1
  step build-armhf build_arch armhf || return 1
}

# ---------------------------------------------------------------- check

lintian_of() {
  local changes=$WORK/src-$1/tavrel_${VERSION}_$1.changes
  [ -f "$changes" ] || { echo "error: $changes missing: run scripts/packages.sh build"; return 1; }
  # Every tag from pedantic up is shown; an error or a warning fails. The
  # overrides in debian/*.lintian-overrides each say why they are there.
  lintian --display-level '>=pedantic' --show-overrides --fail-on error,warning "$changes"
  echo "result: lintian $1: $(lintian --display-level '>=pedantic' "$changes" 2>/dev/null | wc -l) tags," \
    "$(lintian --display-level '>=pedantic' --show-overrides "$changes" 2>/dev/null | grep -c '^O:') overridden"
}

start_sim() {
  local state=$1
  shift
  bash "$ROOT/sim/start.sh" --state-dir "$state" --community controller "$@"
}
stop_sim() { bash "$ROOT/sim/stop.sh" --state-dir "$1" >/dev/null 2>&1; }

# The armhf packages unpacked (not installed) into a folder, and their runner
# with their plug-in doing one round under qemu-arm; the runner finds its
# private library through its own RUNPATH inside the unpacked tree.
armhf_round() {
  local dir=$WORK/armhf-unpacked deb address rc=0 triplet=arm-linux-gnueabihf
  rm -rf "$dir" && mkdir -p "$dir"
  for deb in "$WORK/src-armhf/tavrel_${VERSION}_armhf.deb" "$WORK/src-armhf/smdhost_${VERSION}_armhf.deb"; do
    echo "+ dpkg-deb -x $deb (an unpack: nothing is installed)"
    dpkg-deb -x "$deb" "$dir" || return 1
  done
  file -L "$dir/usr/lib/$triplet/tavrel/tavrel.so" | grep 'ELF 32-bit LSB shared object, ARM' || return 1
  readelf -d "$dir/usr/bin/smdhost" | grep RUNPATH
  address=$(start_sim "$WORK/sim-armhf") || return 1
  cat >"$dir/round.json" <<JSON
{"plugin": "$dir/usr/lib/$triplet/tavrel/tavrel.so", "tick_seconds": 1, "ticks": 1,
 "devices": [{"data_id": 7, "address": "$address",
              "settings": {"appSetting": {"community": "controller"}}}]}
JSON
  (cd / && qemu-arm -L /usr/$triplet -E LD_LIBRARY_PATH=/usr/$triplet/lib:/usr/lib/$triplet:/lib/$triplet \
    "$dir/usr/bin/smdhost" "$dir/round.json" --ticks 1) >"$dir/round.txt" 2>&1 || rc=1
  stop_sim "$WORK/sim-armhf"
  cat "$dir/round.txt"
  [ "$rc" = 0 ] && grep -q 'TVR-9000 Controller' "$dir/round.txt" ||
    { echo "error: the unpacked armhf runner did not do a round with the unpacked plug-in"; return 1; }
  echo "result: one round under qemu-arm from the unpacked smdhost and tavrel"
}

# The apt sources of this machine that serve bookworm, for the root
# (scripts/fresh.sh writes them the same way).
root_sources() {
  bash -c 'source <(sed -n "/^debian_sources()/,/^}/p" "$1"); SUITE=$2; debian_sources' _ \
    "$ROOT/scripts/fresh.sh" "$SUITE"
}

CACHE=$WORK/cache
OS=$WORK/root
# A minimal Debian 12 root, new for each run: a copy of a debootstrap made
# once, with the machine's mirror, DNS and apt's download cache.
make_root() {
  local sources mirror
  sources=$(root_sources)
  mirror=$(awk -v suite="$SUITE" '/^URIs:/ { uri = $2 }
    /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite) { print uri; exit } }' <<<"$sources")
  [ -n "$mirror" ] || { echo "error: no apt source of this machine serves $SUITE"; return 1; }
  mkdir -p "$CACHE/apt/partial"
  if [ ! -f "$CACHE/minbase.tar" ]; then
    rm -rf "$CACHE/minbase"
    debootstrap --variant=minbase "$SUITE" "$CACHE/minbase" "$mirror" || return 1
    tar -C "$CACHE/minbase" -cf "$CACHE/minbase.tar.part" . && mv "$CACHE/minbase.tar.part" "$CACHE/minbase.tar"
    rm -rf "$CACHE/minbase"
  fi
  mkdir -p "$OS" && tar -C "$OS" -xf "$CACHE/minbase.tar" || return 1
  rm -f "$OS/etc/apt/sources.list"
  printf '%s\n' "$sources" >"$OS/etc/apt/sources.list.d/debian.sources"
  cp -L /etc/resolv.conf "$OS/etc/resolv.conf"
  echo "result: $(du -sm "$OS" | cut -f1) MB root"
}

in_root() {
  chroot "$OS" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}

# apt installs the packages as files, so their Depends come from the mirror;
# systemd to boot the root with.
install_in_root() {
  local rc=0
  mount -t proc proc "$OS/proc" && mount --rbind /dev "$OS/dev" && mount --make-rslave "$OS/dev" &&
    mount --bind "$CACHE/apt" "$OS/var/cache/apt/archives" || return 1
  mkdir -p "$OS/tmp/debs"
  cp "$WORK/src-amd64/tavrel_${VERSION}_amd64.deb" "$WORK/src-amd64/smdhost_${VERSION}_amd64.deb" "$OS/tmp/debs/"
  in_root apt-get -q update || rc=1
  [ "$rc" = 0 ] && in_root apt-get install -y -q --no-install-recommends \
    "/tmp/debs/tavrel_${VERSION}_amd64.deb" "/tmp/debs/smdhost_${VERSION}_amd64.deb" systemd || rc=1
  in_root dpkg-query -W tavrel smdhost
  in_root ls -ld /etc/tavrel
  umount "$OS/var/cache/apt/archives"
  umount -R "$OS/dev"
  umount "$OS/proc"
  return "$rc"
}

NSPAWN_PID=""
INIT_PID=""
# Boots the root in this run's mount namespace; INIT_PID is its systemd.
boot() {
  mkdir -p /run/systemd/nspawn && mount -t tmpfs tmpfs /run/systemd/nspawn || return 1
  # No private network: the root shares this machine's loopback, where the
  # simulator and the scrapes are.
  systemd-nspawn --boot --register=no --keep-unit --console=pipe -D "$OS" >"$LOGS/nspawn.log" 2>&1 </dev/null &
  NSPAWN_PID=$!
  local child
  for _ in $(seq 1 100); do
    kill -0 "$NSPAWN_PID" 2>/dev/null || { cat "$LOGS/nspawn.log"; echo "error: systemd-nspawn ended"; return 1; }
    for child in $(cat /proc/"$NSPAWN_PID"/task/*/children 2>/dev/null); do
      if awk '/^NSpid:/ && $NF == 1 { found = 1 } END { exit !found }' "/proc/$child/status" 2>/dev/null; then
        INIT_PID=$child
      fi
    done
    [ -n "$INIT_PID" ] && break
    sleep 0.1
  done
  [ -n "$INIT_PID" ] || { echo "error: no init process of the container found"; return 1; }
  echo "init of the container: pid $INIT_PID ($(cat "/proc/$INIT_PID/comm"))"
  local state
  state=$(timeout 90 nsenter -t "$INIT_PID" -a systemctl is-system-running --wait)
  echo "system state: $state"
  inside systemctl --failed --no-pager
  [ "$state" = running ] || { echo "error: the container's system is $state, not running"; return 1; }
  echo "result: booted, $(inside systemctl --version | head -n 1)"
}

inside() { nsenter -t "$INIT_PID" -a "$@"; }

halt() {
  [ -n "$NSPAWN_PID" ] || return 0
  if [ -n "$INIT_PID" ]; then inside systemctl poweroff >/dev/null 2>&1; fi
  for _ in $(seq 1 100); do kill -0 "$NSPAWN_PID" 2>/dev/null || break; sleep 0.2; done
  kill -0 "$NSPAWN_PID" 2>/dev/null && kill -KILL "$NSPAWN_PID"
  wait "$NSPAWN_PID" 2>/dev/null
  NSPAWN_PID=""
}

free_port() {
  python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# metric NAME PORT: the samples of a metric family on the runner's /metrics.
metrics() { curl -s --max-time 5 "http://127.0.0.1:$1/metrics"; }

# wait_until SECONDS COMMAND...: true once COMMAND is, false after SECONDS.
wait_until() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.5
  done
}

unit_prop() { inside systemctl show -P "$2" "$1"; }

# All the devices given up (tavrel_device_up ... 1) on the port's /metrics.
devices_up() {
  local port=$1 page id
  shift
  page=$(metrics "$port") || return 1
  for id in "$@"; do
    grep -qE "^tavrel_device_up\{data_id=\"$id\"[^}]*\} 1$" <<<"$page" || return 1
  done
}

SITE_PORT=""
V3_PORT=""
SIM_ADDRESS=""
SITE=$OS/etc/tavrel/site.json
SITE_DEVICES=(101 102 103 104)
JOURNAL_MARK=""

site_up() {
  SIM_ADDRESS=$(start_sim "$WORK/sim-site" -- --v3-user=tavrel-monitor \
    --v3-auth-key='a long authentication passphrase' --v3-auth-proto=SHA256 \
    --v3-priv-key='a long privacy passphrase' --v3-priv-proto=AES) || return 1
  echo "simulator outside the container: $SIM_ADDRESS"
  SITE_PORT=$(free_port)
  local doc=$OS/usr/share/doc/smdhost/examples
  cp "$doc/site.json" "$SITE" && cp -r "$doc/ini" "$OS/etc/tavrel/" || return 1
  sed -i "s/127\.0\.0\.1:11161/$SIM_ADDRESS/" "$SITE"
  echo "SMDHOST_OPTIONS=\"--metrics 127.0.0.1:$SITE_PORT -q --records none --no-progress\"" >"$OS/etc/tavrel/site.env"
  inside systemctl daemon-reload
  inside systemctl enable --now smdhost@site || return 1
  wait_until 60 devices_up "$SITE_PORT" "${SITE_DEVICES[@]}" ||
    { inside journalctl -u smdhost@site --no-pager | tail -n 30; echo "error: not every device up on /metrics"; return 1; }
  metrics "$SITE_PORT" | grep '^tavrel_device_up'
  echo "result: ${#SITE_DEVICES[@]} devices up on 127.0.0.1:$SITE_PORT/metrics"
}

journal_since_mark() {
  inside journalctl -u "$1" --no-pager -o cat --since "@$JOURNAL_MARK"
}

reload_gauge() {
  metrics "$SITE_PORT" | awk '$1 == "tavrel_runner_config_last_reload_successful" { print $2 }'
}

reload_applied() {
  # A device added: 105 as 104, on the same agent.
  python3 - "$SITE" <<'PY' || return 1
import json, sys
path = sys.argv[1]
config = json.load(open(path))
added = json.loads(json.dumps(config["devices"][-1]))
added["data_id"] = 105
config["devices"].append(added)
json.dump(config, open(path, "w"), indent=2)
PY
  JOURNAL_MARK=$(date +%s)
  inside systemctl reload smdhost@site || { echo "error: systemctl reload failed"; return 1; }
  wait_until 30 devices_up "$SITE_PORT" 101 102 103 104 105 || { echo "error: device 105 not up after the reload"; return 1; }
  journal_since_mark smdhost@site | grep 'smdhost: reloaded:' || { echo "error: no reloaded: line in the journal"; return 1; }
  SITE_DEVICES+=(105)
  [ "$(reload_gauge)" = 1 ] || { echo "error: tavrel_runner_config_last_reload_successful is not 1"; return 1; }
  echo "result: device 105 added and up"
}

reload_refused() {
  local rc=0 status
  cp "$SITE" "$WORK/site.good.json"
  printf '{"plugin": ' >"$SITE"
  JOURNAL_MARK=$(date +%s)
  inside systemctl reload smdhost@site
  status=$?
  wait_until 15 bash -c "nsenter -t $INIT_PID -a journalctl -u smdhost@site --no-pager -o cat --since @$JOURNAL_MARK | grep -q 'reload refused'"
  journal_since_mark smdhost@site | grep 'reload refused' ||
    { echo "error: no reload refused line in the journal"; rc=1; }
  # ExecReload waits for the runner's outcome: a refusal fails the reload.
  [ "$status" != 0 ] || { echo "error: systemctl reload returned 0 for a refused reload"; rc=1; }
  [ "$(reload_gauge)" = 0 ] || { echo "error: tavrel_runner_config_last_reload_successful is not 0"; rc=1; }
  metrics "$SITE_PORT" | grep '^tavrel_runner_config_last_reload'
  devices_up "$SITE_PORT" "${SITE_DEVICES[@]}" || { echo "error: devices went down after a refused reload"; rc=1; }
  cp "$WORK/site.good.json" "$SITE"
  [ "$rc" = 0 ] && echo "result: systemctl reload exit $status, refusal in the journal and the gauge at 0"
  return "$rc"
}

db_counts() {
  python3 - "$OS/var/lib/private/tavrel/site/history.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True)
assert db.execute("pragma integrity_check").fetchone()[0] == "ok"
for data_id, rows in db.execute("select data_id, count(*) from history group by data_id order by data_id"):
    print(data_id, rows)
PY
}

# The rounds every device has committed, at least $1 each.
rounds_at_least() {
  local page id n
  page=$(metrics "$SITE_PORT") || return 1
  for id in "${SITE_DEVICES[@]}"; do
    n=$(awk -v id="$id" -F'[ {}]' '$1 == "tavrel_device_rounds_committed_total" && $0 ~ "data_id=\"" id "\"" { print $NF }' <<<"$page")
    [ -n "$n" ] && [ "$n" -ge "$1" ] || return 1
  done
}

stop_keeps_rows() {
  local page start took id committed rows said timeout rc=0
  wait_until 60 rounds_at_least 3 || { echo "error: devices did not commit 3 rounds each"; return 1; }
  page=$(metrics "$SITE_PORT")
  timeout=$(unit_prop smdhost@site TimeoutStopUSec)
  JOURNAL_MARK=$(date +%s)
  start=$(date +%s%N)
  inside systemctl stop smdhost@site || return 1
  took=$((($(date +%s%N) - start) / 1000000))
  echo "stop took $took ms (TimeoutStopSec $timeout), result $(unit_prop smdhost@site Result)"
  [ "$(unit_prop smdhost@site Result)" = success ] || { echo "error: the stop did not end cleanly"; rc=1; }
  [ "$took" -lt 30000 ] || { echo "error: the stop took longer than the unit's timeout"; rc=1; }
  db_counts >"$WORK/db-counts.txt" || { echo "error: the history does not read"; return 1; }
  cat "$WORK/db-counts.txt"
  for id in "${SITE_DEVICES[@]}"; do
    committed=$(awk -v id="$id" -F'[ {}]' '$1 == "tavrel_device_rounds_committed_total" && $0 ~ "data_id=\"" id "\"" { print $NF }' <<<"$page")
    rows=$(awk -v id="$id" '$1 == id { print $2 }' "$WORK/db-counts.txt")
    said=$(journal_since_mark smdhost@site | sed -n "s/.*holds \([0-9]*\) records of device $id\$/\1/p" | tail -n 1)
    echo "device $id: rounds committed before the stop ${committed:-?}, rows ${rows:-0}, the runner said ${said:-?}"
    [ -n "$rows" ] && [ -n "$committed" ] && [ "$rows" -ge "$committed" ] && [ "$rows" = "$said" ] ||
      { echo "error: device $id: rows saved and rows kept differ"; rc=1; }
  done
  [ "$rc" = 0 ] && echo "result: stopped in $took ms, every device's rows kept as the runner counted them"
  return "$rc"
}

restart_after_kill() {
  local before pid new
  inside systemctl start smdhost@site || return 1
  wait_until 60 devices_up "$SITE_PORT" "${SITE_DEVICES[@]}" || { echo "error: not up after the start"; return 1; }
  before=$(unit_prop smdhost@site NRestarts)
  pid=$(unit_prop smdhost@site MainPID)
  # The root has no kill(1) (procps): systemd sends the signal.
  inside systemctl kill --kill-who=main --signal=SIGKILL smdhost@site || return 1
  wait_until 30 bash -c "[ \"\$(nsenter -t $INIT_PID -a systemctl show -P NRestarts smdhost@site)\" -gt $before ] &&
    [ \"\$(nsenter -t $INIT_PID -a systemctl show -P ActiveState smdhost@site)\" = active ]" ||
    { echo "error: no restart after kill -9"; return 1; }
  new=$(unit_prop smdhost@site MainPID)
  wait_until 60 devices_up "$SITE_PORT" "${SITE_DEVICES[@]}" || { echo "error: not up after the restart"; return 1; }
  echo "result: main pid $pid killed, restarted as $new (restarts $before -> $(unit_prop smdhost@site NRestarts)), devices up"
}

no_restart_after_2() {
  local before rc=0
  cp "$SITE" "$WORK/site.good.json"
  sed -i 's#"plugin": "[^"]*"#"plugin": "/usr/lib/no-such-plugin.so"#' "$SITE"
  inside systemctl restart smdhost@site
  wait_until 20 bash -c "[ \"\$(nsenter -t $INIT_PID -a systemctl show -P ActiveState smdhost@site)\" = failed ]" ||
    { echo "error: the unit did not fail on a bad configuration"; rc=1; }
  # A restart by hand counts from 0 again: the count once it failed.
  before=$(unit_prop smdhost@site NRestarts)
  sleep 7  # past RestartSec=5s
  echo "state $(unit_prop smdhost@site ActiveState), status $(unit_prop smdhost@site ExecMainStatus), restarts $before -> $(unit_prop smdhost@site NRestarts)"
  [ "$(unit_prop smdhost@site ExecMainStatus)" = 2 ] || { echo "error: the runner did not exit 2"; rc=1; }
  [ "$(unit_prop smdhost@site ActiveState)" = failed ] && [ "$(unit_prop smdhost@site NRestarts)" = "$before" ] ||
    { echo "error: the unit restarted after exit 2"; rc=1; }
  inside journalctl -u smdhost@site --no-pager -o cat -n 5
  cp "$WORK/site.good.json" "$SITE"
  inside systemctl reset-failed smdhost@site
  [ "$rc" = 0 ] && echo "result: exit 2, failed, no restart"
  return "$rc"
}

# The SNMPv3 example as the README tells it: the passphrase files root's
# alone, handed to the service by systemd through the shipped drop-in.
v3_credentials() {
  local doc=$OS/usr/share/doc/smdhost/examples dropin=$OS/etc/systemd/system/smdhost@v3.service.d
  install -d -m 0700 "$OS/etc/tavrel/secrets"
  printf '%s\n' 'a long authentication passphrase' >"$OS/etc/tavrel/secrets/201.auth"
  printf '%s\n' 'a long privacy passphrase' >"$OS/etc/tavrel/secrets/201.priv"
  chmod 0600 "$OS"/etc/tavrel/secrets/201.*
  mkdir -p "$dropin"
  # The command the drop-in's own comment gives.
  sed 's/^#\([[L]\)/\1/' "$doc/systemd/credentials.conf" >"$dropin/credentials.conf"
  cat "$dropin/credentials.conf"
  grep -q '^LoadCredential=201.auth:/etc/tavrel/secrets/201.auth$' "$dropin/credentials.conf" ||
    { echo "error: the shipped drop-in has no LoadCredential line for 201.auth"; return 1; }
  # shellcheck disable=SC2016  # the variable's name, for the runner to expand
  sed -e "s/127\.0\.0\.1:11161/$SIM_ADDRESS/" -e 's#/etc/tavrel/secrets/#${CREDENTIALS_DIRECTORY}/#' \
    "$doc/v3.json" >"$OS/etc/tavrel/v3.json"
  grep passphrase_file "$OS/etc/tavrel/v3.json"
  V3_PORT=$(free_port)
  echo "SMDHOST_OPTIONS=\"--metrics 127.0.0.1:$V3_PORT -q --records none --no-progress\"" >"$OS/etc/tavrel/v3.env"
  # The check reads the files the credentials are made from, in the unit's folder.
  inside smdhost check /etc/tavrel/v3.json --chdir /etc/tavrel \
    --credential 201.auth=/etc/tavrel/secrets/201.auth --credential 201.priv=/etc/tavrel/secrets/201.priv ||
    { echo "error: smdhost check refuses the v3 configuration with its credentials"; return 1; }
  inside systemctl daemon-reload
  inside systemctl start smdhost@v3 || return 1
  if ! wait_until 40 devices_up "$V3_PORT" 201; then
    inside journalctl -u smdhost@v3 --no-pager -o cat | tail -n 20
    echo "error: device 201 not up"
    return 1
  fi
  inside systemctl stop smdhost@v3
  echo "result: device 201 up over SNMPv3 with its passphrases from LoadCredential="
}

# The unit's default output in steady state: 100 thread-mode devices,
# every one up, write at most 10 journal lines in a minute.
journal_minute() {
  local port ids=() lines
  port=$(free_port)
  python3 - "$OS/etc/tavrel/load.json" "$SIM_ADDRESS" <<'PY' || return 1
import json, sys
devices = [{"data_id": 1000 + i, "address": sys.argv[2],
            "settings": {"appSetting": {"use_thread": "1", "community": "controller", "b_mode": "0"}}}
           for i in range(100)]
plugin = json.load(open(sys.argv[1].replace("load.json", "site.json")))["plugin"]
json.dump({"plugin": plugin, "tick_seconds": 5, "devices": devices}, open(sys.argv[1], "w"))
PY
  # The unit's own options but the metrics port.
  echo "SMDHOST_OPTIONS=\"--metrics 127.0.0.1:$port -q --records none --no-progress\"" >"$OS/etc/tavrel/load.env"
  for i in $(seq 1000 1099); do ids+=("$i"); done
  inside systemctl start smdhost@load || return 1
  wait_until 60 devices_up "$port" "${ids[@]}" || { echo "error: not every device of 100 up"; return 1; }
  sleep 5
  JOURNAL_MARK=$(date +%s)
  sleep 60
  lines=$(journal_since_mark smdhost@load | wc -l)
  journal_since_mark smdhost@load | head -n 20
  devices_up "$port" "${ids[@]}" || { echo "error: a device went down during the minute"; return 1; }
  inside systemctl stop smdhost@load
  echo "result: $lines journal lines in a minute from 100 thread-mode devices"
  [ "$lines" -le 10 ] || { echo "error: more than 10 lines a minute in steady state"; return 1; }
}

cleanup() {
  halt
  stop_sim "$WORK/sim-site"
  stop_sim "$WORK/sim-armhf"
}

do_check() {
  if [ "$(id -u)" -ne 0 ]; then
    exec sudo --preserve-env=TAVREL_JOBS bash "$0" "$@"
  fi
  # /run/systemd/nspawn and the root's mounts live in a mount namespace of
  # this run's own and end with it.
  if [ -z "${TAVREL_PACKAGES_NAMESPACE:-}" ]; then
    exec unshare --mount --propagation private env TAVREL_PACKAGES_NAMESPACE=1 bash "$0" "$@"
  fi
  local start=$SECONDS
  mkdir -p "$LOGS"
  trap cleanup EXIT
  rm -rf "$OS"
  step lintian-amd64 lintian_of amd64
  step lintian-armhf lintian_of armhf
  step armhf-round armhf_round
  step root make_root || return 1
  step apt-install install_in_root || return 1
  step boot boot || return 1
  step site-up site_up || return 1
  step reload-applied reload_applied
  step reload-refused reload_refused
  step stop stop_keeps_rows
  step restart-after-kill restart_after_kill
  step no-restart-after-exit-2 no_restart_after_2
  step v3-credentials v3_credentials
  step journal-minute journal_minute
  step halt halt
  rm -rf "$OS"
  say "check $([ "$FAILED" = 0 ] && echo passed || echo FAILED) in $((SECONDS - start)) s"
  return "$FAILED"
}

case $ACTION in
  build) do_build ;;
  check) do_check "$@" ;;
  -h | --help) sed -n '2,/^set -uo/{/^set -uo/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}" ;;
  *) echo "packages.sh: say build or check (--help explains)" >&2; exit 2 ;;
esac
