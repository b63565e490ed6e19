#!/usr/bin/env bash
# Starts the account service and the relay on loopback, wired to each other, and keeps them in
# the foreground until Ctrl-C. The account service goes first: it creates the token secret that
# the relay then reads, so the relay admits exactly the relay tokens the account service issues.
# A local account is made on the first run; its credential is kept in a file only you can read.
# Settings from the environment: MAELSTRAND_DATA_DIR (default: $XDG_DATA_HOME/maelstrand-local,
# else ~/.local/share/maelstrand-local), MAELSTRAND_RELAY_PORT (8740), MAELSTRAND_ACCOUNT_PORT
# (8741).
# With MAELSTRAND_PUBLISH_UPDATE=1 the desktop client of the build is published as a newer
# release (MAELSTRAND_UPDATE_VERSION, default: the project version with its last part raised), so
# a client started now offers it on its update button.
# Usage: scripts/run-local.sh BUILD_DIR
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=loopback.sh
. "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/loopback.sh"
build="${1:-build}"
data="${MAELSTRAND_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/maelstrand-local}"
relay_port="${MAELSTRAND_RELAY_PORT:-8740}"
account_port="${MAELSTRAND_ACCOUNT_PORT:-8741}"
relay_url="http://127.0.0.1:$relay_port"
account_url="http://127.0.0.1:$account_port"
account_bin="$build/services/account/maelstrand-account"
relay_bin="$build/services/relay/maelstrand-relay"
credential_file="$data/local-account.credential"
secret_file="$data/account/relay-token.secret"
mkdir -p -m 700 "$data"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

# A port that answers is taken: say which one and how to pick another, before anything starts.
for entry in "relay:$relay_port:MAELSTRAND_RELAY_PORT" "account service:$account_port:MAELSTRAND_ACCOUNT_PORT"; do
  IFS=: read -r name port variable <<<"$entry"
  if port_taken "$port"; then
    echo "Port $port (the $name) is already in use on 127.0.0.1." >&2
    echo "Stop the program that uses it, or choose another port: $variable=<port> make run" >&2
    exit 1
  fi
done

# The credential goes straight into its file; the account tool's own note ("it is shown only
# this once") would promise something this script does not show, so it is not passed on.
if [[ ! -s "$credential_file" ]]; then
  if ! (umask 077 && "$account_bin" add-account local --data-dir "$data/account" \
          >"$credential_file.new" 2>"$data/add-account.log"); then
    cat "$data/add-account.log" >&2
    rm -f "$credential_file.new"
    echo "Could not create the local account. If it exists but $credential_file is gone," >&2
    echo "remove $data/account/accounts.json to start over." >&2
    exit 1
  fi
  rm -f "$data/add-account.log"
  mv "$credential_file.new" "$credential_file"
  echo "Created the local account; its credential is in $credential_file."
fi

update_note=""
if [[ "${MAELSTRAND_PUBLISH_UPDATE:-}" == 1 ]]; then
  client_bin="$build/client_gui/maelstrand-transfer"
  [[ -x "$client_bin" ]] || { echo "No desktop client in $build to publish" >&2; exit 1; }
  version="${MAELSTRAND_UPDATE_VERSION:-}"
  if [[ -z "$version" ]]; then
    current=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
    version="${current%.*}.$(( ${current##*.} + 1 ))"
  fi
  release="$data/account/releases/linux/$version"
  mkdir -p "$release"
  # Copied under another name and renamed, so the service never serves half a file.
  cp "$client_bin" "$release/.client.new" && mv -f "$release/.client.new" "$release/client"
  update_note="Update:          $client_bin published as release $version (linux)
                 The build tree's client saves it and says where; a copy of the client run
                 from outside the build tree installs it and restarts.
"
fi

"$account_bin" --listen 127.0.0.1 --port "$account_port" --data-dir "$data/account" \
  --relay-url "$relay_url" >"$data/account.stdout" &
pids+=($!)
wait_listening "$data/account.stdout" "${pids[-1]}" maelstrand-account

"$relay_bin" --listen 127.0.0.1 --port "$relay_port" --data-dir "$data/relay" \
  --token-secret-file "$secret_file" >"$data/relay.stdout" &
pids+=($!)
wait_listening "$data/relay.stdout" "${pids[-1]}" maelstrand-relay

cat <<MSG

Account service: $account_url   (data in $data/account)
Relay:           $relay_url   (data in $data/relay; admits relay tokens only)
Local account:   local
Credential file: $credential_file
                 (readable only by you; the commands below read it, so it never shows on screen)
$update_note
Desktop client (another terminal):
  MAELSTRAND_ACCOUNT_KEY_FILE='$credential_file' $build/client_gui/maelstrand-transfer

Try it:
  # Relay access for a new invite (session ABCDEFGHIJ):
  curl -s -X POST -H "Authorization: Bearer \$(cat '$credential_file')" \\
       -H 'Content-Type: application/json' -d '{"session_id":"ABCDEFGHIJ"}' \\
       $account_url/v1/invites
  # An invite for the command-line client, kept in a file rather than on the command line:
  MAELSTRAND_ACCOUNT_KEY="\$(cat '$credential_file')" $build/cli/maelstrand invite --api $account_url >invite.txt
  # The invite's relay token opens that session, and no other:
  token=\$(curl -s -X POST -H "Authorization: Bearer \$(cat '$credential_file')" \\
       -d '{"session_id":"ABCDEFGHIJ"}' $account_url/v1/invites \\
       | sed -n 's/.*"relay_token":"\\([^"]*\\)".*/\\1/p')
  curl -X POST -H "X-Maelstrand-Relay-Token: \$token" -d '{"type":"note"}' \\
       $relay_url/v1/sessions/ABCDEFGHIJ/messages
  curl -H "X-Maelstrand-Relay-Token: \$token" '$relay_url/v1/sessions/ABCDEFGHIJ/messages?after=0'
  curl -H "X-Maelstrand-Relay-Token: \$token" '$relay_url/v1/sessions/KLMNOPQR23/messages'   # 401
Press Ctrl-C to stop.
MSG
wait -n "${pids[@]}"
