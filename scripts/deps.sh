#!/usr/bin/env bash
# Installs the Debian packages of the named purposes, and nothing else.
#
#   bash scripts/deps.sh PURPOSE...          install what is missing
#   bash scripts/deps.sh --list PURPOSE...   print the packages, one a line
#   bash scripts/deps.sh --check PURPOSE...  check that the programs the
#                                            purpose runs are on PATH
#
# Purposes:
#   demo     scripts/demo.sh: build the plug-in and the runner, run snmpsimd
#   runtime  what an installed plug-in and runner need on the machine that
#            runs them (a target: install the same names for its architecture)
#   native   the test suite on x86_64 (native, asan-ubsan and tsan presets)
#   armhf    the armhf cross build, its tests under qemu-arm, the install check
#   fuzz     the libFuzzer targets (clang)
#   fresh    the test command's fresh-system stage (debootstrap)
#   packages the Debian packages (scripts/packages.sh): their builds for amd64
#            and armhf, lintian, and a booted systemd to run them under
#   test     scripts/test.sh: native, armhf, fuzz, fresh and packages together,
#            and the benchmarks of its bench-smoke stage
#   bench    scripts/bench.sh
#   lint     clang-format and clang-tidy
#
# Packages already installed are left as they are (apt-get --no-upgrade);
# the package lists are refreshed once, and only when something is missing;
# the armhf architecture is added only for a purpose that installs armhf
# packages. Run again, it changes nothing and prints one line.
#
# Environment: TAVREL_ARMHF_SNMP is where the armhf net-snmp headers are
# unpacked (default /opt/tavrel-cross/armhf-snmp, where the armhf preset
# looks for them).
set -euo pipefail

# Groups of packages; a purpose is a union of groups.
declare -A GROUP=(
  # Native compiler and the libraries of the plug-in and the runner.
  [build]="g++ make cmake pkg-config binutils libsnmp-dev libjsoncpp-dev libboost-dev
           libboost-date-time-dev libsqlite3-dev libssl-dev libcrypt-dev zlib1g-dev"
  # The controller simulator (sim/start.sh needs python3) and net-snmp's tools.
  [sim]="snmpsim snmp python3"
  # The test libraries, and libcrypto for the USM of our SNMPv3 test agent.
  [gtest]="libgtest-dev libgmock-dev libssl-dev"
  [memcheck]="valgrind"
  # What individual tests start or need: the monitoring server and its
  # promtool, the Alertmanager (and its amtool), a second agent (snmpd,
  # started by the tests on their own ports), a decimal-comma locale
  # (generated below), file(1) for the checks of built objects, git for
  # the test of the version text,
  # systemd-analyze for the check of the installed unit, groff and man for
  # the check of the man page, sqlite3 to hold a history locked, openssl for
  # the exporter's HTTPS test's certificates.
  [fixtures]="prometheus prometheus-alertmanager snmpd locales file git systemd groff-base man-db sqlite3 openssl"
  # A real browser for the test of the exporter's landing page.
  [browser]="chromium"
  # The cross compiler, the emulator for the tests and the armhf multiarch
  # libraries; the armhf net-snmp headers are unpacked below.
  [cross]="cmake make pkg-config g++-arm-linux-gnueabihf qemu-user
           libsnmp40:armhf libjsoncpp-dev:armhf libboost-dev:armhf
           libboost-date-time-dev:armhf libgtest-dev:armhf libgmock-dev:armhf
           libsqlite3-dev:armhf libssl-dev:armhf libcrypt-dev:armhf zlib1g-dev:armhf"
  [clang]="clang libclang-rt-14-dev"
  # Google Benchmark, and the peer the side-by-side benchmark runs against.
  [benchmark]="libbenchmark-dev prometheus-snmp-exporter"
  [lint]="clang-format clang-tidy"
  # The shared libraries that the installed tavrel.so, smdhost and
  # libsmdhost.so are linked against (readelf -d: NEEDED), by package.
  [runtime]="libsnmp40 libjsoncpp25 libsqlite3-0 libssl3 libcrypt1 zlib1g libstdc++6"
  [fresh]="debootstrap git"
  # dpkg-buildpackage and debhelper, lintian, systemd-nspawn to boot a root
  # with the installed packages, curl to scrape its runner.
  [deb]="dpkg-dev debhelper lintian systemd-container curl"
)
# The programs each group brings that the scripts and the tests run: a
# test that starts a new program adds it here, and the fresh-system stage
# checks that a new machine has every one (--check).
declare -A TOOLS=(
  [build]="g++ make cmake pkg-config readelf"
  [sim]="snmpsimd snmpbulkwalk snmpget python3"
  [memcheck]="valgrind"
  [fixtures]="prometheus promtool prometheus-alertmanager amtool snmpd localedef file git systemd-analyze groff man sqlite3 openssl"
  [browser]="chromium"
  [cross]="arm-linux-gnueabihf-g++ arm-linux-gnueabihf-nm qemu-arm"
  [clang]="clang clang++"
  [benchmark]="prometheus-snmp-exporter"
  [lint]="clang-format clang-tidy"
  [fresh]="debootstrap git chroot unshare findmnt"
  [deb]="dpkg-buildpackage dh lintian systemd-nspawn nsenter curl"
)
declare -A PURPOSE=(
  [demo]="build sim"
  [runtime]="runtime"
  [native]="build sim gtest memcheck fixtures browser"
  [armhf]="cross sim fixtures browser"
  [fuzz]="build clang"
  [fresh]="fresh"
  [packages]="build sim cross fresh deb"
  [test]="@native @armhf @fuzz @fresh @packages benchmark"
  [bench]="build sim gtest memcheck benchmark"
  [lint]="lint"
)
PURPOSE_ORDER=(demo runtime native armhf fuzz fresh packages test bench lint)

usage() {
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"
}

# Prints the groups of purpose $1, following references to other purposes.
groups_of() {
  local item
  for item in ${PURPOSE[$1]}; do
    case $item in
      @*) groups_of "${item#@}" ;;
      *) echo "$item" ;;
    esac
  done
}

list=0
check=0
purposes=()
for arg in "$@"; do
  case $arg in
    --list) list=1 ;;
    --check) check=1 ;;
    -h | --help) usage; exit 0 ;;
    -*) echo "deps.sh: unknown option $arg" >&2; usage >&2; exit 2 ;;
    *)
      if [ -z "${PURPOSE[$arg]+set}" ]; then
        echo "deps.sh: unknown purpose \"$arg\" (known: ${PURPOSE_ORDER[*]})" >&2
        exit 2
      fi
      purposes+=("$arg")
      ;;
  esac
done
if [ "${#purposes[@]}" -eq 0 ]; then
  echo "deps.sh: name at least one purpose (${PURPOSE_ORDER[*]})" >&2
  usage >&2
  exit 2
fi

declare -A seen=()
groups=()
packages=()
for p in "${purposes[@]}"; do
  for g in $(groups_of "$p"); do
    [ -z "${seen[group:$g]+set}" ] || continue
    seen[group:$g]=1
    groups+=("$g")
    for pkg in ${GROUP[$g]}; do
      [ -z "${seen[$pkg]+set}" ] || continue
      seen[$pkg]=1
      packages+=("$pkg")
    done
  done
done
has_group() {
  local g
  for g in "${groups[@]}"; do [ "$g" = "$1" ] && return 0; done
  return 1
}

if [ "$list" = 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

if [ "$check" = 1 ]; then
  count=0
  for g in "${groups[@]}"; do
    for tool in ${TOOLS[$g]:-}; do
      count=$((count + 1))
      command -v "$tool" >/dev/null ||
        { echo "deps: $tool missing (group $g of ${purposes[*]}): run scripts/deps.sh ${purposes[*]}" >&2; exit 1; }
    done
  done
  echo "deps: ${purposes[*]}: all $count programs present"
  exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
label="${purposes[*]}"
native_arch=$(dpkg --print-architecture)

# Installed packages as name:arch, from one query.
declare -A installed=()
while read -r name status; do
  if [ "$status" = ii ]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Package}:${Architecture} ${db:Status-Abbrev}\n' 2>/dev/null)

missing=()
need_armhf=0
for pkg in "${packages[@]}"; do
  case $pkg in
    *:*)
      need_armhf=1
      [ -n "${installed[$pkg]+set}" ] || missing+=("$pkg")
      ;;
    *)
      [ -n "${installed[$pkg:$native_arch]+set}" ] || [ -n "${installed[$pkg:all]+set}" ] ||
        missing+=("$pkg")
      ;;
  esac
done

updated=0
apt_update() {
  [ "$updated" = 1 ] && return 0
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  updated=1
}

changed=0
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$need_armhf" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    echo "deps: adding the armhf architecture"
    $sudo dpkg --add-architecture armhf
  fi
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt_update
  # The tests start the daemons they need (snmpd, prometheus, the
  # Alertmanager) on ports of their own; the packages' services are not
  # started by the install. A policy the machine has already is left alone.
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# scripts/deps.sh: no service starts while it installs\nexit 101\n' |
      $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    own_policy=1
    trap '$sudo rm -f "$policy"' EXIT
  fi
  $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends --no-upgrade \
    "${missing[@]}"
  if [ "$own_policy" = 1 ]; then
    $sudo rm -f "$policy"
    trap - EXIT
  fi
  changed=1
fi

if has_group cross; then
  # libsnmp-dev cannot be installed for two architectures at once (its config
  # header differs), so the armhf headers and link library are unpacked into a
  # folder of their own; the armhf runtime library comes from libsnmp40:armhf.
  snmp_armhf=${TAVREL_ARMHF_SNMP:-/opt/tavrel-cross/armhf-snmp}
  if [ ! -f "$snmp_armhf/usr/include/net-snmp/net-snmp-config.h" ]; then
    tmp=$(mktemp -d)
    chmod 755 "$tmp"
    # apt fetches as its own user when it can write the folder (no warning then).
    if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$tmp"; fi
    # Images often ship without package lists: refresh them once if needed.
    (cd "$tmp" && apt-get download libsnmp-dev:armhf >/dev/null 2>&1) ||
      { [ "$updated" = 0 ] && apt_update && (cd "$tmp" && apt-get download libsnmp-dev:armhf >/dev/null); }
    $sudo mkdir -p "$snmp_armhf"
    $sudo dpkg -x "$tmp"/libsnmp-dev_*_armhf.deb "$snmp_armhf"
    rm -rf "$tmp"
    echo "deps: armhf net-snmp headers in $snmp_armhf"
    changed=1
  fi

  # The unpacked link names (libnetsnmp.so -> libnetsnmp.so.40.2.0) are relative
  # and dangle in that folder: point them at the runtime files of libsnmp40:armhf.
  for link in "$snmp_armhf"/usr/lib/arm-linux-gnueabihf/*.so; do
    [ -L "$link" ] || continue
    real=/usr/lib/arm-linux-gnueabihf/$(basename "$(readlink "$link")")
    if [ "$(readlink "$link")" != "$real" ] && [ -e "$real" ]; then
      $sudo ln -sfn "$real" "$link"
    fi
  done
fi

if has_group fixtures; then
  # The decimal-comma locale of the locale tests.
  if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\{0,1\}8'; then
    echo "deps: generating the de_DE.UTF-8 locale"
    $sudo localedef -i de_DE -f UTF-8 de_DE.UTF-8
    changed=1
  fi
fi

if [ "$changed" = 0 ]; then
  echo "deps: $label: all ${#packages[@]} packages present"
fi
