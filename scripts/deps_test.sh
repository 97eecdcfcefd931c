#!/usr/bin/env bash
# shellcheck disable=SC2016  # the stand-ins' bodies expand when they run
# Checks what scripts/deps.sh asks of dpkg and apt, with both replaced by
# stand-ins that record their calls and a package database of each case's
# own; nothing on this machine is installed or changed.
#
#   bash scripts/deps_test.sh
#
# Exits non-zero when a case fails, naming it and showing the calls.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps=$root/scripts/deps.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Stand-ins, found first on PATH. Each appends its command line to calls.
mkdir -p "$work/bin"
stub() { printf '#!/usr/bin/env bash\n%s\n' "$2" >"$work/bin/$1"; chmod +x "$work/bin/$1"; }
stub dpkg-query 'cat "$STUB/installed"'
stub dpkg 'case $1 in
  --print-architecture) echo amd64 ;;
  --print-foreign-architectures) cat "$STUB/foreign" ;;
  --add-architecture) echo "dpkg $*" >>"$STUB/calls"; echo "$2" >>"$STUB/foreign" ;;
  -x) echo "dpkg -x" >>"$STUB/calls"
      mkdir -p "$3/usr/include/net-snmp"; : >"$3/usr/include/net-snmp/net-snmp-config.h" ;;
  *) echo "dpkg stand-in: unexpected $*" >&2; exit 1 ;;
esac'
# apt-get download fails until the package lists were refreshed, as on an
# image that ships without them.
stub apt-get 'echo "apt-get $*" >>"$STUB/calls"
case " $* " in *" download "*)
  grep -q " update" "$STUB/calls" || { echo "E: no package lists" >&2; exit 100; }
  : >libsnmp-dev_1.0_armhf.deb ;;
esac'
stub locale 'cat "$STUB/locales"'
stub localedef 'echo "localedef $*" >>"$STUB/calls"'
stub sudo '"$@"'

list() { bash "$deps" --list "$@"; }
# Package database lines ("name:arch ii ") for the given packages; an
# unqualified name is the native architecture's.
db() {
  local p
  for p in "$@"; do
    case $p in *:*) echo "$p ii " ;; *) echo "$p:amd64 ii " ;; esac
  done
}

failures=0
cases=0
# run NAME PURPOSE... : runs deps.sh with the state prepared in $STUB.
run() {
  local name=$1
  shift
  cases=$((cases + 1))
  : >"$STUB/calls"
  out=$(PATH="$work/bin:$PATH" TAVREL_ARMHF_SNMP="$snmp" bash "$deps" "$@" 2>&1)
  rc=$?
  calls=$(cat "$STUB/calls")
  current=$name
}
fail() {
  echo "deps_test: $current: $*"
  echo "  output: $out" | sed '2,$s/^/          /'
  echo "  calls:" && sed 's/^/    /' "$STUB/calls"
  failures=$((failures + 1))
}
# fresh [installed packages...]: a machine with only these packages, no
# foreign architecture, no de_DE locale and no unpacked armhf headers.
fresh() {
  export STUB=$work/state.$cases
  snmp=$STUB/snmp
  rm -rf "$STUB"
  mkdir -p "$STUB"
  db "$@" >"$STUB/installed"
  : >"$STUB/foreign"
  printf 'C\nC.utf8\nPOSIX\n' >"$STUB/locales"
}
# The call line that installs packages, with its options and packages.
install_line() { grep '^apt-get .* install ' <<<"$calls"; }
installed_by() { install_line | tr ' ' '\n' | grep -v '^-' | sed '1,/^install$/d'; }
count() { grep -c -- "$1" <<<"$calls"; }

mapfile -t demo < <(list demo)
mapfile -t test_pkgs < <(list test)

# Everything present: nothing is asked of apt or dpkg, one line is printed.
mapfile -t everything < <(list test bench lint runtime)
fresh "${everything[@]}"
echo armhf >"$STUB/foreign"
echo de_DE.utf8 >>"$STUB/locales"
mkdir -p "$STUB/snmp/usr/include/net-snmp" && : >"$STUB/snmp/usr/include/net-snmp/net-snmp-config.h"
for purpose in demo runtime native armhf fuzz fresh test bench lint; do
  run "all present ($purpose)" "$purpose"
  [ "$rc" = 0 ] || fail "exit $rc"
  [ -z "$calls" ] || fail "expected no calls"
  [ "$(wc -l <<<"$out")" = 1 ] || fail "expected one line of output"
done

# The demo on a bare machine: the demo's packages, once, without upgrades
# and without a foreign architecture, locale or cross headers.
fresh
run "demo on a bare machine" demo
[ "$rc" = 0 ] || fail "exit $rc"
[ "$(count '^apt-get .* update')" = 1 ] || fail "expected one apt-get update"
[ "$(install_line | wc -l)" = 1 ] || fail "expected one apt-get install"
install_line | grep -q -- '--no-upgrade' || fail "install without --no-upgrade"
install_line | grep -q -- '--no-install-recommends' || fail "install with recommends"
[ "$(installed_by | sort)" = "$(printf '%s\n' "${demo[@]}" | sort)" ] ||
  fail "installs something else than the demo's packages"
grep -q -e 'add-architecture' -e 'download' -e 'localedef' -e 'dpkg -x' <<<"$calls" &&
  fail "touches the armhf architecture, the cross headers or the locales"

# One package missing: only that one is installed.
fresh "${demo[@]/snmpsim/}"
run "demo with snmpsim missing" demo
[ "$(installed_by)" = snmpsim ] || fail "expected to install snmpsim alone"
[ "$(count '^apt-get .* update')" = 1 ] || fail "expected one apt-get update"

# A package of architecture all counts as installed; an armhf copy of a
# native package does not stand in for the native one.
fresh "${demo[@]/snmpsim/}" snmpsim:all libgtest-dev:armhf libgmock-dev:armhf
run "arch all and armhf copies" native
[ "$(installed_by | sort | tr '\n' ' ')" = \
  "$(list native | grep -vxF -f <(printf '%s\n' "${demo[@]}") | sort | tr '\n' ' ')" ] ||
  fail "expected the native suite's own packages, libgtest-dev and libgmock-dev among them"

# The test set on a bare machine: the armhf architecture before the one
# update, then the cross headers and the locale.
fresh
run "test on a bare machine" test
[ "$rc" = 0 ] || fail "exit $rc"
[ "$(count '^dpkg --add-architecture armhf')" = 1 ] || fail "armhf architecture not added"
[ "$(count '^apt-get .* update')" = 1 ] || fail "expected one apt-get update"
grep -n -e 'add-architecture' -e ' update' <<<"$calls" | head -1 | grep -q add-architecture ||
  fail "armhf architecture added after the update"
[ "$(installed_by | sort)" = "$(printf '%s\n' "${test_pkgs[@]}" | sort)" ] ||
  fail "installs something else than the test set"
[ "$(count 'download libsnmp-dev:armhf')" = 1 ] || fail "armhf net-snmp headers not fetched"
[ -f "$STUB/snmp/usr/include/net-snmp/net-snmp-config.h" ] || fail "armhf headers not unpacked"
[ "$(count '^localedef -i de_DE -f UTF-8 de_DE.UTF-8')" = 1 ] || fail "de_DE.UTF-8 not generated"

# The armhf architecture already there and a single armhf package missing.
fresh "${test_pkgs[@]/libsqlite3-dev:armhf/}"
echo armhf >"$STUB/foreign"
echo de_DE.utf8 >>"$STUB/locales"
mkdir -p "$STUB/snmp/usr/include/net-snmp" && : >"$STUB/snmp/usr/include/net-snmp/net-snmp-config.h"
run "one armhf package missing" armhf
[ "$(installed_by)" = libsqlite3-dev:armhf ] || fail "expected libsqlite3-dev:armhf alone"
grep -q -e 'add-architecture' -e 'download' -e localedef <<<"$calls" && fail "did more than install it"

# Packages present but no armhf headers, on an image without package
# lists: the download fails, the lists are refreshed once, the retry works.
fresh "${test_pkgs[@]}"
echo armhf >"$STUB/foreign"
echo de_DE.utf8 >>"$STUB/locales"
run "armhf headers missing, no package lists" armhf
[ "$rc" = 0 ] || fail "exit $rc"
[ "$(count '^apt-get .* update')" = 1 ] || fail "expected one apt-get update"
[ "$(count 'download libsnmp-dev:armhf')" = 2 ] || fail "expected a download and one retry"
install_line >/dev/null && fail "installed packages that are present"
[ -f "$STUB/snmp/usr/include/net-snmp/net-snmp-config.h" ] || fail "armhf headers not unpacked"

# --check finds every program of the purpose on PATH, and names the first
# one that is not there, without installing anything.
fresh
mkdir -p "$work/tools"
for tool in snmpsimd snmpbulkwalk snmpget python3 g++ make cmake pkg-config readelf; do
  stub_tool=$work/tools/$tool
  printf '#!/bin/sh\n' >"$stub_tool" && chmod +x "$stub_tool"
done
# Only the stand-ins are on PATH, so the machine's own programs do not count.
check_run() {
  : >"$STUB/calls"
  out=$(PATH="$work/bin:$work/tools" /bin/bash "$deps" --check "$@" 2>&1)
  rc=$?
}
current="--check demo, all present"
check_run demo
[ "$rc" = 0 ] || fail "exit $rc"
grep -q "all 9 programs present" <<<"$out" || fail "expected nine programs found"
current="--check demo, snmpsimd missing"
rm "$work/tools/snmpsimd"
check_run demo
[ "$rc" = 1 ] || fail "expected exit 1, got $rc"
grep -q "^deps: snmpsimd missing (group sim of demo)" <<<"$out" || fail "expected snmpsimd named"
[ -z "$(cat "$STUB/calls")" ] || fail "expected no calls"

# Unknown purposes and no purpose are refused before anything runs.
fresh
for args in "" "tests" "--list nosuch"; do
  # shellcheck disable=SC2086  # the words of each case are the arguments
  run "refused: \"$args\"" $args
  [ "$rc" = 2 ] || fail "expected exit 2, got $rc"
  [ -z "$calls" ] || fail "expected no calls"
done

if [ "$failures" -gt 0 ]; then
  echo "deps_test: $failures of $cases cases failed"
  exit 1
fi
echo "deps_test: $cases cases passed"
