#!/usr/bin/env bash
# The scripts a user runs answer --help with their usage (exit 0, nothing
# started) and refuse an unknown argument with exit status 2.
#   script_help_test.sh SOURCE_DIR
set -uo pipefail
cd "$1" || exit 2
failed=0
for script in scripts/demo.sh sim/start.sh sim/stop.sh; do
  for help in --help -h; do
    out=$(bash "$script" "$help" 2>&1)
    status=$?
    if [ "$status" != 0 ] || ! grep -q "^  .*${script##*/}" <<<"$out"; then
      echo "FAIL: $script $help: status $status, no usage line:"; echo "$out"; failed=1
    fi
  done
  out=$(bash "$script" --no-such-option 2>&1)
  status=$?
  if [ "$status" != 2 ] || ! grep -q -- "--help" <<<"$out"; then
    echo "FAIL: $script --no-such-option: status $status (expected 2 and a pointer to --help): $out"
    failed=1
  fi
done
[ "$failed" = 0 ] && echo "script help: demo.sh, start.sh and stop.sh answer --help"
exit "$failed"
