#!/usr/bin/env bash
# Builds and runs every test: the unit tests in a normal build and again
# under AddressSanitizer and UndefinedBehaviorSanitizer, then the end-to-end
# tests and the browser tests against the real kestrune-host built against
# the local test lobby (and once more against the same lobby under a name
# that is not a loopback one, for the proxy cases). The sanitizer build uses
# Clang, whose thread-safety analysis checks the app lock's rules. Then every
# fuzz target runs for a short fixed time on its seed corpus (tools/fuzz.sh).
# Last, the Windows program: its unit tests and the end-to-end tests again,
# against kestrune-host.exe under Wine, and the release's pieces
# (tests/release: the exe's version, manifest and icon, the guide page, the
# zip). Tests that hold UDP port 24650 run one at a time.
set -euo pipefail
cd "$(dirname "$0")/.."

for preset in dev asan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" -j2
done

for preset in e2e e2e-remote; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
export KESTRUNE_HOST_BIN="$PWD/build-e2e/kestrune-host"
export KESTRUNE_HOST_REMOTE_BIN="$PWD/build-e2e-remote/kestrune-host"
# A test that hangs fails after 10 minutes instead of holding the run.
node --test --test-concurrency=1 --test-timeout=600000 tests/e2e/
npx --prefix tests playwright test -c tests/browser/playwright.config.js

tools/fuzz.sh "${KESTRUNE_FUZZ_SECONDS:-30}"

# The Windows program under Wine, in a prefix inside the build folder (made
# on first use), with one wineserver kept for the whole run so that each
# program starts in a tenth of a second; no Mono or Gecko is offered.
export WINEPREFIX="$PWD/build-windows-test/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cmake --preset windows-test >/dev/null
mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k || true' EXIT
# Wine's services start with the first program of a server and keep its
# standard handles (a test's pipe would never close): start them on nothing.
if [[ -f "$WINEPREFIX/system.reg" ]]; then wine cmd.exe /c exit; else wineboot --init; fi </dev/null >/dev/null 2>&1
# Wine 8 says it is Windows 7 unless told otherwise; our players run Windows
# 10 and 11, whose credentials path (SCH_CREDENTIALS) the program then takes.
wine reg add 'HKCU\Software\Wine' /v Version /d win10 /f </dev/null >/dev/null 2>&1
cmake --build --preset windows-test
ctest --preset windows-test -j2
# The Linux binaries named above are not the program under test here.
env -u KESTRUNE_HOST_BIN -u KESTRUNE_HOST_REMOTE_BIN KESTRUNE_E2E_RUNNER=wine \
  node --test --test-concurrency=1 --test-timeout=600000 tests/e2e/
