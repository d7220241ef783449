#!/usr/bin/env bash
# Makes a release of the Windows program from the commit checked out (HEAD):
#
#   tools/release.sh -DKESTRUNE_LOBBY_URL=wss://lobby.example.net/api/host
#
# gives dist/kestrune-host-<version>-windows-x64.zip, holding kestrune-host.exe,
# 自检.cmd (runs the exe's self-check in a window that stays open), the
# players' guide as one self-contained page (guide.zh-CN.html, from
# docs/guide.zh-CN.md) and SHA256SUMS. The version is the project version in
# CMakeLists.txt; the commit id and the time stamp (SOURCE_DATE_EPOCH, the
# commit's time, which only the zip's entries carry) come from git. The
# program is built from an export of the commit (git archive) in build-dist/,
# from scratch and without ccache, so that nothing but the commit goes into
# it. Extra arguments go to CMake's configure step.
#
#   tools/release.sh --check [-D...]
#
# builds it all twice, in two folders of different names and depths, checks
# that the two exes and the two zips are the same bytes, and prints their
# SHA-256 and the time it took; dist/ is left alone.
set -euo pipefail
shopt -s inherit_errexit  # a failure inside $(build ...) ends the script too
cd "$(dirname "$0")/.."
root=$PWD

check=0
if [[ ${1:-} == --check ]]; then
  check=1
  shift
fi
configure_args=("$@")

if [[ -n $(git status --porcelain --untracked-files=no) ]]; then
  echo "release: commit or stash the changes first; a release is built from the commit (HEAD) alone" >&2
  exit 1
fi
if ((!check)) && [[ " ${configure_args[*]} " != *" -DKESTRUNE_LOBBY_URL="* ]]; then
  echo "release: give the lobby's address: tools/release.sh -DKESTRUNE_LOBBY_URL=wss://HOST/api/host" >&2
  exit 2
fi

commit=$(git rev-parse --short=12 HEAD)
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct HEAD)
# Nothing of this machine's but the toolchain: no cache, one zone, one locale.
export CCACHE_DISABLE=1 TZ=UTC LC_ALL=C.UTF-8

# Builds the release in folder $1 (made anew): the exe, the page and the zip,
# which it names on standard output.
build() {
  local dir=$1
  rm -rf "$dir"
  mkdir -p "$dir/src" "$dir/stage"
  git archive HEAD | tar -x -C "$dir/src"
  (
    cd "$dir/src"
    cmake --preset windows -DKESTRUNE_COMMIT="$commit" "${configure_args[@]}" >/dev/null
    cmake --build --preset windows --target kestrune-host --parallel "${KESTRUNE_JOBS:-$(nproc)}" >&2
  )
  local header=$dir/src/build-windows/generated/kestrune_version.h
  local version full
  version=$(sed -n 's/^#define KESTRUNE_VERSION "\(.*\)"$/\1/p' "$header")
  full=$(sed -n 's/^#define KESTRUNE_VERSION_FULL "\(.*\)"$/\1/p' "$header")
  cp "$dir/src/build-windows/kestrune-host.exe" "$dir/stage/"
  # The self-check for players to double-click, under its Chinese name.
  cp "$dir/src/src/platform/self-check.cmd" "$dir/stage/自检.cmd"
  /usr/bin/python3 "$dir/src/tools/render_guide.py" "$dir/src/docs/guide.zh-CN.md" "$dir/stage/guide.zh-CN.html" \
    --version "$full"
  local zip=$dir/kestrune-host-$version-windows-x64.zip
  /usr/bin/python3 "$dir/src/tools/pack_release.py" "$zip" "$dir/stage/kestrune-host.exe" "$dir/stage/自检.cmd" \
    "$dir/stage/guide.zh-CN.html"
  echo "$zip"
}

sha256() { sha256sum "$1" | cut -d' ' -f1; }

SECONDS=0
if ((check)); then
  one=$root/build-dist/check-1 two=$root/build-dist/check-2/a/longer/folder
  first=$(build "$one")
  second=$(build "$two")
  same=1
  cmp "$one/stage/kestrune-host.exe" "$two/stage/kestrune-host.exe" || same=0
  cmp "$first" "$second" || same=0
  echo "kestrune-host.exe  $(sha256 "$one/stage/kestrune-host.exe")"
  echo "$(basename "$first")  $(sha256 "$first")"
  if ((same)); then
    echo "release --check: commit $commit built twice in ${SECONDS} s; both builds are the same bytes"
  else
    echo "release --check: commit $commit built twice in ${SECONDS} s; the builds DIFFER (see above)" >&2
    exit 1
  fi
else
  zip=$(build "$root/build-dist/release")
  mkdir -p dist
  cp "$zip" dist/
  echo "dist/$(basename "$zip")  (commit $commit, ${SECONDS} s)"
  echo "SHA-256 of kestrune-host.exe: $(sha256 "$root/build-dist/release/stage/kestrune-host.exe")"
  echo "SHA-256 of the zip:           $(sha256 "$zip")"
fi
