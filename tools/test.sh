#!/usr/bin/env bash
# Builds and runs every test: the unit tests in a normal build and again
# under AddressSanitizer and UndefinedBehaviorSanitizer, then the end-to-end
# tests and the browser tests against the real kestrune-host built against
# the local test lobby (and once more against the same lobby under a name
# that is not a loopback one, for the proxy cases). The sanitizer build uses
# Clang, whose thread-safety analysis checks the app lock's rules. Then every
# fuzz target runs for a short fixed time on its seed corpus (tools/fuzz.sh).
# Last, the Windows program: its unit tests and the end-to-end tests again,
# against kestrune-host.exe under Wine 8 (driven from Linux) and again
# under Wine 10 (in the suite's Windows mode: Windows Node runs every
# program of the suite as a Windows process), and the
# release's pieces (tests/release: the exe's version, manifest and icon, the
# guide page, the zip). Tests that hold UDP port 24650 run one at a time.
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

# The workflow for hosted runners, against the workflow schema.
npx --prefix tests action-validator .github/workflows/ci.yml

# The Windows program, built once and run under two Wines, each with a
# prefix of its own in the build folder: Debian 12's Wine 8 as Windows 10,
# and Debian 13's Wine 10 (in a chroot that tools/wine10-chroot.sh makes once
# and caches outside the checkout) as Windows 11. They differ in what the
# program can see (docs/architecture.md, "Two Wines"). Wine 8 runs the
# end-to-end suite driven from Linux, Wine 10 in its Windows mode, so that
# both ways stay covered. The release's pieces
# do not depend on Wine and run once. Each Wine's time is printed at its end.
cmake --preset windows-test >/dev/null
cmake --build --preset windows-test
timed() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "test.sh: $name took $((SECONDS - start)) s" >&2
}
timed 'Wine 8' tools/test-windows.sh wineprefix win10
timed 'Wine 10' tools/wine10-chroot.sh run tools/test-windows.sh wineprefix-wine10 win11 --windows-mode -E '^release\.'
