#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian 12
# machine. Safe to run again: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ clang-14 libclang-rt-14-dev pkg-config ccache
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev openssl
  libgtest-dev
  libre2-dev libicu-dev unicode-data
  iproute2 util-linux nftables
  chromium fonts-wqy-microhei
  # The Windows program: cross compiler, and Wine to run it in the tests
  # (Wine's SChannel needs GnuTLS, which Wine only recommends).
  g++-mingw-w64-x86-64-posix wine wine64 libgnutls30
  # Debian 13's Wine 10 beside it, in a chroot that tools/wine10-chroot.sh
  # makes on first use.
  mmdebstrap
  # The release (tools/release.sh) and its tests: the guide's Markdown, the
  # icon from its drawing, and objcopy for the Linux binary's version.
  python3-markdown-it librsvg2-bin icoutils binutils
)
# Node runs the test peers; Debian's own packages serve where the machine has none.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The test peers' npm packages, exactly as the lockfile pins them.
if [[ ! -d tests/node_modules ]] || [[ tests/package-lock.json -nt tests/node_modules ]]; then
  (cd tests && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
