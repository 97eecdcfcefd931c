#!/bin/bash
# check_runner_layout.sh on trees of its own: the bound itself passes, one
# line more fails and is named, whatever kind of file and however deep;
# files it does not count and a tree without tools/ are told apart.
set -uo pipefail

script=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/check_runner_layout.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

lines() { mkdir -p "$(dirname "$2")"; seq "$1" >"$2"; }

# expect NAME STATUS PATTERN ROOT [ARGS...]: the exit status and a line of
# the output that matches PATTERN (empty: no output line may name a file).
expect() {
  local name=$1 status=$2 pattern=$3 root=$4 out rc
  shift 4
  out=$(bash "$script" --root "$root" "$@" 2>&1)
  rc=$?
  if [ "$rc" -ne "$status" ]; then
    echo "FAIL $name: exit $rc, expected $status: $out"
    failures=$((failures + 1))
  elif [ -n "$pattern" ] && ! grep -qE "$pattern" <<<"$out"; then
    echo "FAIL $name: no line matching $pattern in: $out"
    failures=$((failures + 1))
  elif [ -z "$pattern" ] && grep -q "lines, more than" <<<"$out"; then
    echo "FAIL $name: names a file: $out"
    failures=$((failures + 1))
  fi
}

at=$tmp/at
lines 450 "$at/tools/smdhost/a.cpp"
lines 450 "$at/tools/CMakeLists.txt"
lines 10 "$at/tools/smdhost/a.h"
lines 9000 "$at/tools/smdhost/data.json"  # not a source: not counted
expect "at the bound" 0 "3 files of tools/, each at most 450 lines" "$at"

for file in tools/smdhost/cli/deep.h tools/smdhost/run.cpp tools/CMakeLists.txt tools/x.py; do
  t=$tmp/over_${file//\//_}
  cp -r "$at" "$t"
  lines 451 "$t/$file"
  expect "one line over in $file" 1 "^check_runner_layout: $file has 451 lines, more than 450" "$t"
done

t=$tmp/two_over
cp -r "$at" "$t"
lines 600 "$t/tools/smdhost/a.cpp"
lines 451 "$t/tools/smdhost/a.h"
expect "each one over is named" 1 "2 of 3 files of tools/ over 450 lines" "$t"
expect "a bound of its own" 0 "" "$t" --max 600
expect "a bound below" 1 "^check_runner_layout: 1 of 3 files of tools/ over 500 lines" "$t" --max 500

mkdir -p "$tmp/empty"
expect "a tree without tools/" 2 "no folder" "$tmp/empty"
mkdir -p "$tmp/nosrc/tools"
expect "tools/ without sources" 2 "no source file" "$tmp/nosrc"
expect "a bound that is no number" 2 "whole number" "$at" --max 4x

if [ "$failures" -ne 0 ]; then
  echo "check_runner_layout_test: $failures failures"
  exit 1
fi
echo "check_runner_layout_test: all cases pass"
