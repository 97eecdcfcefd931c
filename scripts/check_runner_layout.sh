#!/bin/bash
# No file of the runner (tools/) grows past a bound, so that a concern that
# outgrows its file is split rather than left to become the next mixed one.
#
#   bash scripts/check_runner_layout.sh [--root DIR] [--max LINES]
#
# Counts the lines of every source, header, script and CMake file under
# DIR/tools (DIR: the checkout this script is in; LINES: 450). Exits 0 when
# each is within the bound, 1 naming each one over it, 2 on a bad argument or
# a tree without tools/.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
max=450
while [ $# -gt 0 ]; do
  case $1 in
    --root) root=${2:?--root needs a folder}; shift 2 ;;
    --max) max=${2:?--max needs a number}; shift 2 ;;
    *) echo "check_runner_layout: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ $max =~ ^[0-9]+$ ]] || { echo "check_runner_layout: --max needs a whole number, got \"$max\"" >&2; exit 2; }
[ -d "$root/tools" ] || { echo "check_runner_layout: no folder $root/tools" >&2; exit 2; }

checked=0
over=0
while IFS= read -r -d '' file; do
  checked=$((checked + 1))
  lines=$(wc -l <"$file")
  if [ "$lines" -gt "$max" ]; then
    echo "check_runner_layout: ${file#"$root"/} has $lines lines, more than $max: split it by concern"
    over=$((over + 1))
  fi
done < <(find "$root/tools" -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.c' -o -name '*.h' \
  -o -name '*.hpp' -o -name '*.py' -o -name '*.sh' -o -name '*.cmake' -o -name 'CMakeLists.txt' \) \
  -print0 | sort -z)

[ "$checked" -gt 0 ] || { echo "check_runner_layout: no source file under $root/tools" >&2; exit 2; }
if [ "$over" -gt 0 ]; then
  echo "check_runner_layout: $over of $checked files of tools/ over $max lines"
  exit 1
fi
echo "check_runner_layout: $checked files of tools/, each at most $max lines"
