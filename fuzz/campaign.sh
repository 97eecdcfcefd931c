#!/usr/bin/env bash
# A fuzzing campaign whose findings are kept: each target runs for SECONDS
# from its checked-in corpus fuzz/corpus/<target> into a scratch folder of
# its own, JOBS targets at a time, one process (one core) each; then, for
# every target that found nothing wrong, libFuzzer's -merge=1 minimises the
# checked-in corpus, the scratch folder and fuzz/seeds/<target> together
# into a new fuzz/corpus/<target>: every input that adds coverage is kept,
# and no feature the old corpus had is lost.
#
#   fuzz/campaign.sh [-s SECONDS] [-j JOBS] [-b BUILD] [-d DIR] [TARGET...]
#
#   -s SECONDS  how long each target runs (default 600); 0 runs nothing and
#               only merges what DIR/<target> already holds (the folder of an
#               earlier campaign, or of one run by hand with -jobs/-workers)
#   -j JOBS     targets run at once (default 8; each takes one core)
#   -b BUILD    the fuzz build (default build/fuzz)
#   -d DIR      scratch folder (default BUILD/campaign): DIR/<target> is the
#               campaign's corpus, kept afterwards, so a second campaign goes
#               on from the first; DIR/<target>.log is the target's output,
#               DIR/<target>-crash-... (or leak-, timeout-, oom-) a finding
#   TARGET...   default: all eight
#
# A target whose run ends in a finding (a crash, leak, timeout or sanitizer
# report) is not merged: the script names the finding and exits 1 once the
# other targets are merged. Fix the fault, add the input to
# fuzz/seeds/<target> under a name that says what it is, and run the
# campaign again. After a merge, set fuzz/floors from the new INITED
# figures: the script prints each target's before and after, and 90% of
# the new ones.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
seconds=600
jobs=8
build=build/fuzz
dir=""
while getopts "s:j:b:d:" opt; do
  case $opt in
    s) seconds=$OPTARG ;;
    j) jobs=$OPTARG ;;
    b) build=$OPTARG ;;
    d) dir=$OPTARG ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d' >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
build=$(cd "$build" && pwd)
dir=${dir:-$build/campaign}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_decode fuzz_response fuzz_settings fuzz_dictionary
  fuzz_range_guard fuzz_config fuzz_since fuzz_exposition)
for t in "${targets[@]}"; do
  [ -x "$build/fuzz/$t" ] || { echo "campaign: $build/fuzz/$t missing: build the fuzz preset" >&2; exit 1; }
done

# "files bytes cov ft" of a corpus folder: cov and ft from libFuzzer's
# INITED line once the folder is loaded.
figures() {
  local t=$1 folder=$2 inited
  inited=$("$build/fuzz/$t" -runs=0 "$folder" 2>&1 |
    sed -n 's/.*INITED cov: \([0-9]*\) ft: \([0-9]*\).*/\1 \2/p' | head -n 1)
  echo "$(find "$folder" -type f | wc -l) $(find "$folder" -type f -exec cat {} + | wc -c) ${inited:-? ?}"
}

# A run's log that shows a finding.
found() {
  grep -q -E '^==[0-9]+==ERROR|^SUMMARY: |Test unit written to|^MS: ' "$1" ||
    ! grep -q '^Done [0-9]* runs' "$1"
}

if [ "$seconds" -gt 0 ]; then
  running=0
  for t in "${targets[@]}"; do
    mkdir -p "$dir/$t"
    cp -n "$root/fuzz/corpus/$t"/* "$dir/$t/" 2>/dev/null || true
    if [ "$running" -ge "$jobs" ]; then
      wait -n || true
      running=$((running - 1))
    fi
    echo "campaign: $t for $seconds s into $dir/$t"
    (cd "$dir" && exec "$build/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$dir/$t-" "$dir/$t" </dev/null >"$dir/$t.log" 2>&1) &
    running=$((running + 1))
  done
  wait || true
fi

rc=0
for t in "${targets[@]}"; do
  if [ "$seconds" -gt 0 ] && found "$dir/$t.log"; then
    echo "campaign: $t FOUND something, not merged; see $dir/$t.log and $dir/$t-*" >&2
    grep -E '^==[0-9]+==ERROR|^SUMMARY: |Test unit written to' "$dir/$t.log" | head -n 5 >&2 || true
    rc=1
    continue
  fi
  [ -d "$dir/$t" ] || { echo "campaign: $t: no $dir/$t to merge" >&2; rc=1; continue; }
  read -r files bytes cov ft < <(figures "$t" "$root/fuzz/corpus/$t")
  merged=$(mktemp -d "$dir/merged-$t-XXXXXX")
  inputs=("$root/fuzz/corpus/$t" "$dir/$t")
  [ -d "$root/fuzz/seeds/$t" ] && inputs+=("$root/fuzz/seeds/$t")
  if ! (cd "$dir" && "$build/fuzz/$t" -merge=1 "$merged" "${inputs[@]}") >"$dir/$t-merge.log" 2>&1; then
    echo "campaign: $t: merge failed, corpus left as it was; see $dir/$t-merge.log" >&2
    rm -rf "$merged"
    rc=1
    continue
  fi
  rm -rf "$root/fuzz/corpus/$t"
  mv "$merged" "$root/fuzz/corpus/$t"
  chmod 755 "$root/fuzz/corpus/$t"
  read -r files2 bytes2 cov2 ft2 < <(figures "$t" "$root/fuzz/corpus/$t")
  floor="?"
  [[ "$cov2 $ft2" =~ ^[0-9]+\ [0-9]+$ ]] && floor="$((cov2 * 9 / 10)) $((ft2 * 9 / 10))"
  echo "campaign: $t: corpus $files files $bytes bytes -> $files2 files $bytes2 bytes;" \
    "INITED cov $cov ft $ft -> cov $cov2 ft $ft2 (90%: $floor)"
done
exit "$rc"
