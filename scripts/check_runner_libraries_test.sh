#!/bin/bash
# check_runner_libraries.sh on trees of its own: a clean exporter passes; an
# include of each host header, by name or by path, and a link of each target
# that brings them fail and are named; the host's names elsewhere in the
# runner, in comments and in longer names do not count.
set -uo pipefail

script=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/check_runner_libraries.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

# expect NAME STATUS PATTERN ROOT: the exit status and a line of the output
# that matches PATTERN.
expect() {
  local name=$1 status=$2 pattern=$3 root=$4 out rc
  out=$(bash "$script" --root "$root" 2>&1)
  rc=$?
  if [ "$rc" -ne "$status" ]; then
    echo "FAIL $name: exit $rc, expected $status: $out"
    failures=$((failures + 1))
  elif ! grep -qE "$pattern" <<<"$out"; then
    echo "FAIL $name: no line matching $pattern in: $out"
    failures=$((failures + 1))
  fi
}

clean=$tmp/clean
mkdir -p "$clean/host/stub" "$clean/host/include" "$clean/host/seam" "$clean/tools/smdhost/exporter" \
  "$clean/tools/smdhost/run"
touch "$clean/host/stub/stand_in_host.h" "$clean/host/include/smd_device.h" "$clean/host/seam/tavrel_host.h"
cat >"$clean/tools/smdhost/exporter/metrics.cpp" <<'CPP'
#include "metrics.h"
#include <zlib.h>
// Not the stand_in_host.h: events only.
#include "my_stand_in_host.h"
CPP
cat >"$clean/tools/smdhost/exporter/CMakeLists.txt" <<'CMAKE'
# Links neither smd_host_headers nor smdhost.
add_library(smdhost_exporter STATIC metrics.cpp)
target_link_libraries(smdhost_exporter PUBLIC smdhost_events
  PRIVATE ZLIB::ZLIB smdhost_text)  # not smdhost_run
CMAKE
# The run library sees the host: not the exporter's concern.
echo '#include "stand_in_host.h"' >"$clean/tools/smdhost/run/devices.h"
expect "a clean exporter" 0 "includes none of 3 host headers" "$clean"

n=0
for line in '#include "stand_in_host.h"' '#include <smd_device.h>' '  #  include "tavrel_host.h"' \
  '#include "../../../host/stub/stand_in_host.h"' '#include "host/include/other.h"'; do
  n=$((n + 1))
  t=$tmp/include_$n
  cp -r "$clean" "$t"
  printf '#pragma once\n%s\n' "$line" >"$t/tools/smdhost/exporter/exposition.h"
  expect "exporter header with: $line" 1 \
    "^check_runner_libraries: tools/smdhost/exporter/exposition.h:2 includes a host header" "$t"
done

for target in smd_host_headers smdhost datadevice smdhost_run; do
  t=$tmp/link_$target
  cp -r "$clean" "$t"
  printf 'target_link_libraries(smdhost_exporter\n  PRIVATE tavrel_record_schema\n  %s)\n' "$target" \
    >>"$t/tools/smdhost/exporter/CMakeLists.txt"
  expect "exporter linking $target" 1 "exporter/CMakeLists.txt links $target," "$t"
done

t=$tmp/both
cp -r "$clean" "$t"
echo '#include "stand_in_host.h"' >>"$t/tools/smdhost/exporter/metrics.cpp"
echo 'target_link_libraries(smdhost_exporter PUBLIC smd_host_headers)' >>"$t/tools/smdhost/exporter/CMakeLists.txt"
expect "each break is counted" 1 "reaches the host in 2 places" "$t"

mkdir -p "$tmp/empty"
expect "a tree without the exporter" 2 "no file" "$tmp/empty"
t=$tmp/nohost
cp -r "$clean" "$t"
rm -rf "$t/host"
expect "a tree without host headers" 2 "no host header" "$t"

if [ "$failures" -ne 0 ]; then
  echo "check_runner_libraries_test: $failures failures"
  exit 1
fi
echo "check_runner_libraries_test: all cases pass"
