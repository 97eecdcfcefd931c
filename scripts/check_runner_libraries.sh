#!/bin/bash
# The exporter takes run events only: no file of its library includes a
# header of the stand-in host or the host's declarations, and its CMake file
# links no target that brings them (smd_host_headers, the stand-in host
# smdhost, the plug-in's datadevice, the runner's run library).
#
#   bash scripts/check_runner_libraries.sh [--root DIR]
#
# The host headers are those under DIR/host/stub, host/include and host/seam
# (DIR: the checkout this script is in). Exits 0 when the exporter keeps to
# that, 1 naming each include and each link that breaks it, 2 on a bad
# argument or a tree without the exporter's folder.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
while [ $# -gt 0 ]; do
  case $1 in
    --root) root=${2:?--root needs a folder}; shift 2 ;;
    *) echo "check_runner_libraries: unknown argument $1" >&2; exit 2 ;;
  esac
done
exporter=$root/tools/smdhost/exporter
[ -f "$exporter/CMakeLists.txt" ] || { echo "check_runner_libraries: no file $exporter/CMakeLists.txt" >&2; exit 2; }

mapfile -t host_headers < <(find "$root/host/stub" "$root/host/include" "$root/host/seam" -type f \
  \( -name '*.h' -o -name '*.hpp' \) -printf '%f\n' 2>/dev/null | sort -u)
[ "${#host_headers[@]}" -gt 0 ] || { echo "check_runner_libraries: no host header under $root/host" >&2; exit 2; }

bad=0
# An include names a host header by its name, by a path ending in it, or by
# a path through one of the host's folders.
names=$(printf '%s\n' "${host_headers[@]}" | sed 's/[.]/[.]/g' | paste -sd'|')
pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"](([^\">]*/)?($names)|[^\">]*host/(stub|include|seam)/[^\">]*)[\">]"
while IFS= read -r -d '' file; do
  while IFS= read -r hit; do
    echo "check_runner_libraries: ${file#"$root"/}:${hit%%:*} includes a host header: ${hit#*:}"
    bad=$((bad + 1))
  done < <(grep -nE "$pattern" "$file" || true)
done < <(find "$exporter" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -print0 | sort -z)

# The words of every target_link_libraries call of the folder's CMake file,
# comments dropped and calls joined across lines.
links=$(sed 's/#.*//' "$exporter/CMakeLists.txt" | tr '\n' ' ' |
  grep -oE 'target_link_libraries[[:space:]]*\([^)]*\)' | sed 's/^target_link_libraries[[:space:]]*(//; s/)$//' |
  tr -s '[:space:]' '\n' || true)
for target in smd_host_headers smdhost datadevice smdhost_run; do
  if grep -qxF "$target" <<<"$links"; then
    echo "check_runner_libraries: tools/smdhost/exporter/CMakeLists.txt links $target, which brings the host's headers"
    bad=$((bad + 1))
  fi
done

if [ "$bad" -gt 0 ]; then
  echo "check_runner_libraries: the exporter reaches the host in $bad places"
  exit 1
fi
echo "check_runner_libraries: the exporter includes none of ${#host_headers[@]} host headers and links none of their targets"
