#!/usr/bin/env bash
# Checks that sim/start.sh serves the profiles from wherever the checkout
# is: a copy of sim/ in a folder whose path has a space, under a home
# folder of mode 700, started by the caller and, when the caller is root,
# by an ordinary user too. Each case asks the simulator for an object of
# the controller profile, stops it, and checks that nothing of it is left
# and that no permission of the folders changed.
#
#   bash scripts/sim_test.sh
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
failures=0
cases=0

# try NAME HOME [RUN-AS...]: a checkout copy in "HOME/my checkout".
try() {
  local name=$1 home=$2 checkout address value before after leftover
  shift 2
  cases=$((cases + 1))
  checkout="$home/my checkout"
  mkdir -p "$checkout"
  cp -R "$root/sim" "$checkout/"
  chmod 700 "$home"
  [ "$#" -eq 0 ] || chown -R "$(stat -c %u:%g "$home")" "$checkout"
  before=$(stat -c '%a %U' "$home" "$checkout" "$checkout/sim")
  address=$("$@" bash "$checkout/sim/start.sh" --state-dir "$checkout/build/sim state" \
    --community controller 2>&1)
  if [ $? -ne 0 ]; then
    echo "sim_test: $name: sim/start.sh failed: $address"
    failures=$((failures + 1))
    return
  fi
  value=$(snmpget -v2c -c controller -t 1 -r 2 -Oqv "$address" 1.3.6.1.2.1.1.1.0 2>&1)
  "$@" bash "$checkout/sim/stop.sh" --state-dir "$checkout/build/sim state" >/dev/null 2>&1
  after=$(stat -c '%a %U' "$home" "$checkout" "$checkout/sim")
  leftover=$(cat "$checkout/build/sim state/run-dir" 2>/dev/null)
  if [ "$value" != '"tavrel test controller"' ]; then
    echo "sim_test: $name: the simulator answered $value"
    failures=$((failures + 1))
  elif [ "$before" != "$after" ]; then
    echo "sim_test: $name: folder permissions changed from ($before) to ($after)"
    failures=$((failures + 1))
  elif [ -n "$leftover" ] || [ -n "$(find "$checkout/build" -name cache -print -quit)" ]; then
    echo "sim_test: $name: sim/stop.sh left the simulator's files behind"
    failures=$((failures + 1))
  fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
try "as $(id -un)" "$work/caller home"
if [ "$(id -u)" -eq 0 ]; then
  # An ordinary user (nobody) whose home folder no one else can enter.
  mkdir -p "$work/user home"
  chown nobody:nogroup "$work/user home"
  try "as nobody" "$work/user home" setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env HOME="$work/user home" TMPDIR=/tmp
fi

if [ "$failures" -gt 0 ]; then
  echo "sim_test: $failures of $cases cases failed"
  exit 1
fi
echo "sim_test: $cases cases passed"
