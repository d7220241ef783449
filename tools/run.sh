#!/usr/bin/env bash
# Builds kestrune-host (optimised) and runs it. Pass -DKESTRUNE_LOBBY_URL=...
# in CMAKE_ARGS to build against another lobby.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release ${CMAKE_ARGS:-} >/dev/null
cmake --build --preset release --target kestrune-host
exec ./build-release/kestrune-host
