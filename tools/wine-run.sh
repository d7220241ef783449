#!/bin/bash
# Runs a Windows test program under Wine and passes on its output and exit
# status. Once in a long while Wine 8 ends a program before the program has
# run a line of its own: a failure status in about 10 ms, with nothing on
# either stream (seen once in CI, never reproduced here). GoogleTest prints
# and flushes before every test, so a run that printed nothing at all never
# reached a test; such a run, and only such a run, is started once more, and
# the retry is reported on standard error.
set -u
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
for attempt in 1 2; do
  "${KESTRUNE_WINE:-wine}" "$@" >"$out" 2>"$err"
  status=$?
  if [[ $status -eq 0 || -s $out || -s $err || $attempt -eq 2 ]]; then
    cat "$out"
    cat "$err" >&2
    exit "$status"
  fi
  echo "wine-run: $1 ended with status $status before printing anything; starting it once more" >&2
done
