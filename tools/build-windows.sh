#!/usr/bin/env bash
# Builds the Windows program, build-windows/kestrune-host.exe: one statically
# linked file that needs only the DLLs every Windows has. Extra arguments go
# to CMake's configure step, e.g.
#   tools/build-windows.sh -DKESTRUNE_LOBBY_URL=wss://lobby.example.org/api/host
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset windows "$@" >/dev/null
cmake --build --preset windows --target kestrune-host
