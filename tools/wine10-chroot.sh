#!/usr/bin/env bash
# Debian 13's Wine 10 beside the machine's own Wine 8: a minimal trixie root
# made once with mmdebstrap and kept in a cache folder outside any checkout
# (KESTRUNE_WINE10_CACHE, default /var/cache/kestrune), named after what goes
# into it so that a changed package list makes a new one.
#
#   tools/wine10-chroot.sh make           make the root if it is missing; print its path
#                                         (tools/setup.sh --test runs this)
#   tools/wine10-chroot.sh run CMD ARG... run CMD (on this machine, not in the root)
#                                         with KESTRUNE_WINE naming Wine 10's loader;
#                                         refuses when the root is not made
#
# The runners take the Wine they use from KESTRUNE_WINE (the wine command,
# with wineserver beside it); run points it at two small wrappers in the
# root, which start the root's wine64 loader and wineserver by chroot in the
# caller's folder, so that a signal to the process reaches the program.
#
# run mounts what Wine needs inside the root (/proc, /dev, /sys, /tmp, the
# checkout at its own path) in a mount namespace of its own, so that nobody
# else sees them, and unmounts them when CMD ends, however it ends. Root is
# needed for both (mmdebstrap, chroot, mounts).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
checkout=$(dirname "$here")

# No mirror is named: mmdebstrap takes Debian's default one. The keyring of
# Debian 12 already holds Debian 13's key. Wine's SChannel needs GnuTLS,
# which Wine only recommends.
suite=trixie
packages=wine,wine64,libgnutls30t64,ca-certificates
recipe="$suite minbase $packages"
cache=${KESTRUNE_WINE10_CACHE:-/var/cache/kestrune}
root="$cache/wine10-$suite-$(printf '%s' "$recipe" | sha256sum | cut -c1-12)"

make_root() {
  [[ -f "$root/.complete" ]] && return
  mkdir -p "$cache"
  # One maker at a time; a second caller waits and then finds the root made.
  exec {lock}>"$cache/.wine10.lock"
  flock "$lock"
  if [[ ! -f "$root/.complete" ]]; then
    local tmp="$root.tmp.$$"
    rm -rf "$root".tmp.*
    echo "wine10-chroot: making $root (a few minutes, about 1.3 GB)" >&2
    mmdebstrap --quiet --variant=minbase --aptopt='APT::Install-Recommends "false"' \
      --include="$packages" "$suite" "$tmp"
    # minbase leaves /etc/hosts empty, and Wine resolves localhost through it.
    cp /etc/hosts "$tmp/etc/hosts"
    touch "$tmp/.complete"
    mv "$tmp" "$root"
  fi
  flock -u "$lock"
  exec {lock}>&-
}

if [[ ${1:-} == make || ${1:-} == run ]] && [[ $(id -u) -ne 0 ]]; then
  echo "wine10-chroot: needs root (mmdebstrap, chroot, mounts)" >&2
  exit 1
fi

case "${1:-}" in
  make)
    make_root
    echo "$root"
    ;;
  run)
    shift
    (($#)) || { echo "usage: $0 run CMD [ARG...]" >&2; exit 2; }
    # Making the root takes Debian's mirror: that is the set-up's part, so
    # that a run needs no network.
    if [[ ! -f "$root/.complete" ]]; then
      echo "wine10-chroot: no Wine 10 root at $root: run tools/setup.sh --test (or $0 make) first" >&2
      exit 1
    fi
    # A private mount namespace: the mounts below end with it, even when
    # this script is killed; the trap unmounts them in order when it is not.
    exec unshare --mount --propagation private -- "$here/wine10-chroot.sh" _inside "$root" "$checkout" "$@"
    ;;
  _inside)
    root=$2 checkout=$3
    shift 3
    mounted=()
    cleanup() {
      local i
      for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -R "${mounted[i]}" 2>/dev/null || umount -lR "${mounted[i]}" || true; done
    }
    trap cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    mount_in() {  # mount_in HOST_PATH: the same path inside the root
      mkdir -p "$root$1"
      mount --rbind "$1" "$root$1"
      mount --make-rslave "$root$1"
      mounted+=("$root$1")
    }
    for p in /proc /dev /sys /tmp "$checkout"; do mount_in "$p"; done
    bin="$root/.kestrune-bin"
    mkdir -p "$bin"
    for tool in wine64 wineserver; do
      name=${tool/wine64/wine}
      # Runners start it with a bare environment (PATH too): absolute paths only.
      cat >"$bin/$name.$$" <<WRAPPER
#!/bin/bash
/usr/bin/mountpoint -q '$root/proc' || { echo "$name: Wine 10 runs only under tools/wine10-chroot.sh run" >&2; exit 125; }
exec /usr/sbin/chroot '$root' /usr/bin/env -C "\$PWD" /usr/lib/wine/$tool "\$@"
WRAPPER
      chmod +x "$bin/$name.$$"
      mv "$bin/$name.$$" "$bin/$name"
    done
    export KESTRUNE_WINE="$bin/wine"
    # Not exec: the trap must run when CMD ends.
    set +e
    "$@"
    exit $?
    ;;
  *)
    sed -n '2,21p' "$0" >&2
    exit 2
    ;;
esac
