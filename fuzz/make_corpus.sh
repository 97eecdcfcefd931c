#!/usr/bin/env bash
# Rebuilds the checked-in seed corpora fuzz/corpus/<target> from real
# traffic and real files, each minimised with libFuzzer's -merge=1:
#
#   responses    what snmpsimd answers the plug-in (a round of the runner)
#                and snmpbulkwalk for every profile in sim/, recorded by a
#                UDP relay on 127.0.0.1: whole messages for fuzz_range_guard,
#                their PDUs for fuzz_response
#   records      the records that round saved in its history, as inputs of
#                fuzz_exposition
#   texts        every JSON text of the README and of the tests (settings
#                and runner configurations) and every INI text (dictionaries)
#   hand-made    fuzz/seeds/<target>: edge cases kept by name
#   kept         the checked-in corpus itself, so that what campaigns found
#                (fuzz/campaign.sh) stays; --fresh leaves it out
#
#   fuzz/make_corpus.sh [--fresh] [BUILD]    BUILD: the fuzz build (default build/fuzz)
#
# Only loopback traffic. Needs snmpsimd and snmpbulkwalk (scripts/deps.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
fresh=0
if [ "${1:-}" = "--fresh" ]; then fresh=1; shift; fi
build=$(cd "${1:-build/fuzz}" && pwd)
targets=(fuzz_decode fuzz_response fuzz_settings fuzz_dictionary fuzz_range_guard
         fuzz_config fuzz_since fuzz_exposition)
for t in "${targets[@]}" fuzz_make_seeds; do
  [ -x "$build/fuzz/$t" ] || { echo "make_corpus: $build/fuzz/$t missing: build the fuzz preset" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-corpus-XXXXXX")
chmod 755 "$work"
relay_pid=""
cleanup() {
  [ -z "$relay_pid" ] || kill "$relay_pid" 2>/dev/null || true
  bash "$root/sim/stop.sh" --state-dir "$work/sim" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
raw=$work/raw
for t in "${targets[@]}"; do mkdir -p "$raw/$t"; done
tools="python3 $root/fuzz/corpus_tools.py"

# Traffic: one snmpsimd serves every profile (the community picks it).
address=$(bash "$root/sim/start.sh" --state-dir "$work/sim" --community controller)
agent_port=${address##*:}
mkdir -p "$work/capture"
$tools relay "$agent_port" "$work/relay.port" "$work/capture" 5 &
relay_pid=$!
for _ in $(seq 50); do [ -f "$work/relay.port" ] && break; sleep 0.1; done
relay=127.0.0.1:$(cat "$work/relay.port")
profiles=()
for p in "$root"/sim/*.snmprec; do profiles+=("$(basename "$p" .snmprec)"); done
devices=""
id=7
for p in "${profiles[@]}"; do
  devices+="${devices:+,}{\"data_id\": $id, \"address\": \"$relay\", \"settings\": {\"appSetting\": {\"community\": \"$p\"}}}"
  id=$((id + 1))
  for r in 1 10 100; do
    snmpbulkwalk -v2c -c "$p" -Cr$r -On "$relay" 1.3.6.1.4.1.2011.6.178.1.1 >/dev/null
  done
done
printf '{"plugin": "%s", "tick_seconds": 1, "ticks": 1, "devices": [%s]}\n' \
  "$build/tavrel.so" "$devices" >"$work/round.json"
ASAN_OPTIONS=detect_leaks=0 "$build/smdhost" "$work/round.json" --ticks 1 --quiet \
  --history "$work/history.db" >/dev/null
kill "$relay_pid" 2>/dev/null || true
wait "$relay_pid" 2>/dev/null || true
relay_pid=""
cp "$work"/capture/* "$raw/fuzz_range_guard/"
$tools strip "$work/capture" "$raw/fuzz_response"
"$build/fuzz/fuzz_make_seeds" "$raw/fuzz_response"
$tools exposition-seeds "$work/history.db" "$raw/fuzz_exposition"

# Texts of the README and the tests.
mapfile -t sources < <(find "$root/tests" -name '*.cpp' -o -name '*.h' | sort)
$tools extract "$raw" "$root/README.md" "${sources[@]}"
find "$root/tests" -name '*.ini' -exec cp {} "$raw/fuzz_dictionary/" \;

# Hand-made seeds, then one minimal corpus per target.
for t in "${targets[@]}"; do
  if [ -d "$root/fuzz/seeds/$t" ]; then find "$root/fuzz/seeds/$t" -type f -exec cp {} "$raw/$t/" \;; fi
  if [ "$fresh" = 0 ] && [ -d "$root/fuzz/corpus/$t" ]; then
    for f in "$root/fuzz/corpus/$t"/*; do cp "$f" "$raw/$t/kept-${f##*/}"; done
  fi
  rm -rf "$work/merged" && mkdir "$work/merged"
  "$build/fuzz/$t" -merge=1 "$work/merged" "$raw/$t" >"$work/merge-$t.log" 2>&1 ||
    { tail -n 20 "$work/merge-$t.log" >&2; exit 1; }
  rm -rf "$root/fuzz/corpus/$t" && mkdir -p "$root/fuzz/corpus/$t"
  cp "$work/merged"/* "$root/fuzz/corpus/$t/"
  echo "$t: $(ls "$raw/$t" | wc -l) inputs, $(ls "$root/fuzz/corpus/$t" | wc -l) kept"
done
