#!/usr/bin/env bash
# Builds and runs kestrune-host.
#
# With KESTRUNE_LOBBY_URL set (a wss://HOST[:PORT]/api/host URL), it builds
# the host against that lobby and runs it:
#   KESTRUNE_LOBBY_URL=wss://lobby.example.net/api/host tools/run.sh
# Without it, there is no lobby to publish to, so it runs the whole road on
# this machine instead: the local lobby, a stand-in game and the host built
# against that lobby (tools/demo.sh), and prints how to start a remote player.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -z "${KESTRUNE_LOBBY_URL:-}" ]]; then
  echo "[run]   no KESTRUNE_LOBBY_URL given: running the local lobby, a stand-in game and the host"
  exec tools/demo.sh
fi
cmake --preset release -DKESTRUNE_LOBBY_URL="$KESTRUNE_LOBBY_URL" >/dev/null
cmake --build --preset release --target kestrune-host
exec ./build-release/kestrune-host
