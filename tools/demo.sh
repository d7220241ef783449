#!/usr/bin/env bash
# The whole road of a room on this machine: builds kestrune-host against the
# local lobby, starts the lobby (tests/peers/lobby.js), a stand-in game on UDP
# 24650 (tests/peers/game.js) and the host, which opens the control page.
# Publish a room there; the demo then prints the command that starts a remote
# player. Ctrl+C ends everything.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
cmake --preset e2e >/dev/null
cmake --build --preset e2e >/dev/null

certs="${TMPDIR:-/tmp}/kestrune-e2e-certs-$(id -u)"
tests/peers/make_certs.sh "$certs"
pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; }
trap cleanup EXIT INT TERM

export KESTRUNE_PEER_STAY=1
fifo=$(mktemp -u)
mkfifo "$fifo"
node tests/peers/lobby.js "$certs" 24777 > "$fifo" &
pids+=($!)
{
  while IFS= read -r line; do
    case "$line" in
      room\ *)
        echo "[lobby] room published at ${line#room }"
        echo
        echo "    Start a remote player in another terminal:"
        echo "    node tests/peers/player.js ${line#room }"
        echo ;;
      to-host*|from-host*) ;;  # one per datagram: too many to show
      *) echo "[lobby] $line" ;;
    esac
  done < "$fifo"
} &
pids+=($!)
node tests/peers/game.js 24650 | sed -u 's/^/[game]  /' &
pids+=($!)
sleep 1
echo "[demo]  lobby public room list: https://127.0.0.1:24777/ (certificate from the throwaway CA $certs/ca.pem)"
SSL_CERT_FILE="$certs/ca.pem" ./build-e2e/kestrune-host
