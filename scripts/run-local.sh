#!/usr/bin/env bash
# Starts the project's services on loopback with their built-in defaults and keeps them in the
# foreground until Ctrl-C. Usage: scripts/run-local.sh BUILD_DIR
set -euo pipefail
build="${1:-build}"
data="${MAELSTRAND_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/maelstrand-local}"
relay_port="${MAELSTRAND_RELAY_PORT:-8740}"
mkdir -p "$data"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

"$build/services/relay/maelstrand-relay" --listen 127.0.0.1 --port "$relay_port" \
  --data-dir "$data/relay" &
pids+=($!)

sleep 0.5
cat <<MSG

Relay:   http://127.0.0.1:$relay_port   (data in $data/relay)
Try it:  curl http://127.0.0.1:$relay_port/health
         curl -X POST -H 'Content-Type: application/json' -d '{"type":"note"}' \\
              http://127.0.0.1:$relay_port/v1/sessions/ABCDEFGHIJ/messages
         curl 'http://127.0.0.1:$relay_port/v1/sessions/ABCDEFGHIJ/messages?after=0'
Press Ctrl-C to stop.
MSG
wait -n "${pids[@]}"
