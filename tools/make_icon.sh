#!/usr/bin/env bash
# Makes the Windows program's icon, src/platform/icon.ico, from our drawing
# src/platform/icon.svg with Debian's tools (rsvg-convert from librsvg2-bin,
# icotool from icoutils): 16, 24, 32 and 48 pixels as bitmaps, 256 as PNG.
# The .ico is committed, so that building needs neither tool and the exe's
# bytes do not depend on the rasteriser's version; tests/release/icon_test.py
# checks that it is what this script makes. After changing the drawing:
#   tools/make_icon.sh            (writes src/platform/icon.ico)
#   tools/make_icon.sh OUT.ico    (writes elsewhere)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/src/platform/icon.ico}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for size in 16 24 32 48 256; do
  rsvg-convert --width=$size --height=$size --format=png -o "$tmp/$size.png" "$root/src/platform/icon.svg"
done
icotool --create --output="$tmp/icon.ico" "$tmp/16.png" "$tmp/24.png" "$tmp/32.png" "$tmp/48.png" --raw="$tmp/256.png"
mv "$tmp/icon.ico" "$out"
