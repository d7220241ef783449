#!/usr/bin/env bash
# The Windows program's unit tests (ctest of the windows-test build, which
# must be built) and the end-to-end tests against kestrune-host.exe, under
# the Wine that KESTRUNE_WINE names (its loader, with wineserver beside it;
# the machine's Wine by default, tools/wine10-chroot.sh run sets Wine 10's).
#
#   tools/test-windows.sh PREFIX VERSION [--windows-mode] [--e2e-only] [CTEST_ARG...]
#   tools/test-windows.sh PREFIX VERSION --workflow
#
# PREFIX is the Wine prefix's folder in build-windows-test/ (made on first
# use: each Wine needs a prefix of its own, since Wine 10 upgrades a Wine 8
# prefix in place), VERSION the Windows version the prefix reports (win10,
# win11). One wineserver serves the whole run, so that each program starts
# in a tenth of a second; no Mono or Gecko is offered. The end-to-end suite
# is driven from Linux (Linux Node starts the exe under Wine), or with
# --windows-mode by Windows Node in the same prefix (tools/e2e-windows.sh:
# every program of the suite a Windows process, as on a player's PC).
# --e2e-only leaves out the unit tests; its arguments then name test files.
# --workflow runs instead the Windows steps of .github/workflows/ci.yml, as
# the hosted Windows runners run them (tools/workflow-windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
(($# >= 2)) || { sed -n '2,21p' "$0" >&2; exit 2; }
prefix_name=$1 version=$2
shift 2
windows_mode=false ctest=true workflow=false
while (($#)); do
  case $1 in
    --workflow) workflow=true ;;
    --windows-mode) windows_mode=true ;;
    --e2e-only) ctest=false ;;
    *) break ;;
  esac
  shift
done

export KESTRUNE_WINE=${KESTRUNE_WINE:-/usr/lib/wine/wine64}
wineserver=$(dirname "$KESTRUNE_WINE")/wineserver
export WINEPREFIX="$PWD/build-windows-test/$prefix_name" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
"$wineserver" -p
trap '"$wineserver" -k || true' EXIT
# Wine's services start with the first program of a server and keep its
# standard handles (a test's pipe would never close): start them on nothing.
if [[ -f "$WINEPREFIX/system.reg" ]]; then
  "$KESTRUNE_WINE" cmd.exe /c exit
else
  "$KESTRUNE_WINE" wineboot --init
fi </dev/null >/dev/null 2>&1
# The Windows the prefix reports: Wine 8 says Windows 7 unless told
# otherwise, and our players run Windows 10 and 11, whose credentials path
# (SCH_CREDENTIALS; TLS 1.3 from build 20348 on) the program then takes.
"$KESTRUNE_WINE" reg add 'HKCU\Software\Wine' /v Version /d "$version" /f </dev/null >/dev/null 2>&1
"$KESTRUNE_WINE" --version >&2 || true

if $workflow; then
  env -u KESTRUNE_HOST_BIN -u KESTRUNE_HOST_REMOTE_BIN tools/workflow-windows.sh
  exit
fi
if $ctest; then ctest --preset windows-test -j2 "$@"; fi
# The Linux binaries that tools/test.sh names are not the program under test here.
files=(tests/e2e/)
if ! $ctest && (($#)); then files=("$@"); fi
if $windows_mode; then
  env -u KESTRUNE_HOST_BIN -u KESTRUNE_HOST_REMOTE_BIN tools/e2e-windows.sh "${files[@]}"
else
  env -u KESTRUNE_HOST_BIN -u KESTRUNE_HOST_REMOTE_BIN KESTRUNE_E2E_RUNNER=wine \
    node --test --test-concurrency=1 --test-timeout=600000 "${files[@]}"
fi
