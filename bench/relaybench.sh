#!/usr/bin/env bash
# Builds the e2e host (lobby URL wss://127.0.0.1:24777/api/host) and runs the
# shared relaybench against it: the host and the null host side by side in
# one run, with a SUMMARY line of host ÷ null-host ratios. Extra arguments go
# to relaybench (for example: -players 24 -modes tput -dur 3s).
#
#   flock /tmp/kestrune-ports.lock bash bench/relaybench.sh [relaybench args]
#
# Needs Go to build relaybench (Debian's golang-go; installed here when
# missing, never by the CI setup). RELAYBENCH_SRC names the benchmark's
# sources (default ../shared/relaybench beside the clone), RELAYBENCH_BIN
# the folder for its binary, HOST_LOG the host's output.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
src=${RELAYBENCH_SRC:-$root/../shared/relaybench}
bin=${RELAYBENCH_BIN:-/tmp/relaybench-bin-$(id -u)}
log=${HOST_LOG:-/tmp/relaybench-host-$(id -u).log}

if ! command -v go >/dev/null; then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends golang-go >/dev/null
fi
if [[ ! -x $bin/relaybench ]] || [[ -n $(find "$src" -name '*.go' -newer "$bin/relaybench") ]]; then
  OUT=$bin GOCACHE=${GOCACHE:-/tmp/relaybench-gocache-$(id -u)} sh "$src/build.sh" >/dev/null
fi

cd "$root"
[[ -f build-e2e/build.ninja ]] || cmake --preset e2e >/dev/null
cmake --build --preset e2e --target kestrune-host >/dev/null

"$bin/relaybench" -port 24777 -exec "$root/build-e2e/kestrune-host" -host-log "$log" "$@"
