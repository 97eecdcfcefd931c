#!/usr/bin/env bash
# Installs every Debian package the project needs: native build and tests,
# the armhf cross build with its multiarch libraries, and the qemu runner.
# Safe to run again: it only installs what is missing.
set -euo pipefail

native=(
  cmake make g++ pkg-config file binutils
  libsnmp-dev snmp snmpsim
  libjsoncpp-dev libboost-dev libboost-date-time-dev libsqlite3-dev sqlite3
  libgtest-dev libgmock-dev libbenchmark-dev libcivetweb-dev zlib1g-dev prometheus
  g++-arm-linux-gnueabihf qemu-user
  valgrind clang libclang-rt-14-dev python3
  clang-format clang-tidy
)
armhf=(
  libsnmp40:armhf libjsoncpp-dev:armhf libboost-dev:armhf
  libboost-date-time-dev:armhf libgtest-dev:armhf libgmock-dev:armhf
  libsqlite3-dev:armhf libcivetweb-dev:armhf zlib1g-dev:armhf
  libssl-dev:armhf  # net-snmp's headers include openssl's
)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

missing() {
  local p out=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || out+=("$p")
  done
  printf '%s\n' "${out[@]}"
}

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $sudo dpkg --add-architecture armhf
fi

mapfile -t todo < <(missing "${native[@]}" "${armhf[@]}")
if [ "${#todo[@]}" -gt 0 ] && [ -n "${todo[0]}" ]; then
  echo "deps: installing ${todo[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${todo[@]}"
else
  echo "deps: all packages present"
fi

# libsnmp-dev cannot be installed for two architectures at once (its config
# header differs), so the armhf headers and link library are unpacked into a
# folder of their own; the armhf runtime library comes from libsnmp40:armhf.
snmp_armhf=/opt/tavrel-cross/armhf-snmp
if [ ! -f "$snmp_armhf/usr/include/net-snmp/net-snmp-config.h" ]; then
  tmp=$(mktemp -d)
  chmod 755 "$tmp"
  # apt fetches as its own user when it can write the folder (no warning then).
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$tmp"; fi
  # Images often ship without package lists: refresh them once if needed.
  (cd "$tmp" && apt-get download libsnmp-dev:armhf >/dev/null) ||
    { $sudo apt-get update -qq && (cd "$tmp" && apt-get download libsnmp-dev:armhf >/dev/null); }
  $sudo mkdir -p "$snmp_armhf"
  $sudo dpkg -x "$tmp"/libsnmp-dev_*_armhf.deb "$snmp_armhf"
  rm -rf "$tmp"
  echo "deps: armhf net-snmp headers in $snmp_armhf"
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
