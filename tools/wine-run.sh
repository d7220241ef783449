#!/bin/bash
# Runs a Windows test program under Wine and passes on its output and exit
# status. Once in a long while Wine 8 ends a program before the program has
# run a line of its own: a failure status in about 10 ms, with nothing on
# either stream (seen once in CI, never reproduced here). GoogleTest prints
# and flushes before every test, so a run that printed nothing at all never
# reached a test; such a run, and only such a run, is started once more, and
# the retry is reported on standard error.
#
# A program that dies of an unhandled exception under Wine 8 (Wine then
# starts its debugger, which prints a register dump) ends with status 0; on
# Windows its status is the exception's code. Such a run fails here.
#
# The Wine and its prefix: KESTRUNE_WINE and WINEPREFIX when the run sets
# them, else the build's (KESTRUNE_WINE_DEFAULT, KESTRUNE_WINEPREFIX_DEFAULT).
set -u
wine=${KESTRUNE_WINE:-${KESTRUNE_WINE_DEFAULT:-wine}}
export WINEPREFIX=${WINEPREFIX:-${KESTRUNE_WINEPREFIX_DEFAULT:?}}
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
for attempt in 1 2; do
  "$wine" "$@" >"$out" 2>"$err"
  status=$?
  if [[ $status -eq 0 || -s $out || -s $err || $attempt -eq 2 ]]; then
    cat "$out"
    cat "$err" >&2
    if [[ $status -eq 0 ]] && grep -q '^wine: Unhandled' "$out" "$err"; then
      echo "wine-run: $1 died of an unhandled exception" >&2
      exit 1
    fi
    exit "$status"
  fi
  echo "wine-run: $1 ended with status $status before printing anything; starting it once more" >&2
done
