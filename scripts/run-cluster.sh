#!/usr/bin/env bash
# Starts a relay cluster on loopback: N maelstrand-relay nodes (each with its own store and a
# node name), account service nodes sharing one accounts file and token secret, and nginx in
# front of both with packaging/nginx/maelstrand-relay-cluster.conf, unchanged. Everything runs
# as the current user in the foreground until Ctrl-C, which ends every process started here.
# Settings from the environment: MAELSTRAND_CLUSTER_NODES (3), MAELSTRAND_CLUSTER_ACCOUNT_NODES
# (2), MAELSTRAND_RELAY_PORT (8750, nginx's relay port; the nodes take the ports above it),
# MAELSTRAND_ACCOUNT_PORT (8760, likewise), MAELSTRAND_CLUSTER_DIR (a new
# temporary folder, removed at the end; a folder given here is kept).
#
# Usage: scripts/run-cluster.sh BUILD_DIR
#        scripts/run-cluster.sh nginx-config DIR RELAY_PORT ACCOUNT_PORT RELAY_NODES ACCOUNT_NODES
# The second form only writes nginx's configuration folder DIR (nginx.conf and the
# maelstrand-cluster/ files the shipped configuration includes); the node lists are
# comma-separated HOST:PORT lists. Start nginx on it with
#   nginx -p DIR -c DIR/nginx.conf -g 'daemon off;'
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
shipped_conf="$here/../packaging/nginx/maelstrand-relay-cluster.conf"
# shellcheck source-path=SCRIPTDIR source=loopback.sh
. "$here/loopback.sh"

write_nginx_config() {
  local dir="$1" relay_port="$2" account_port="$3" relay_nodes="$4" account_nodes="$5"
  mkdir -p "$dir/maelstrand-cluster" "$dir/logs" "$dir/temp"
  local conf
  conf="$(cd "$(dirname "$shipped_conf")" && pwd)/$(basename "$shipped_conf")"
  {
    # A shared zone gives every worker one view of which nodes are down; with a view per worker
    # the requests of one session could reach two nodes while a node comes back.
    echo "upstream maelstrand_relay {"
    echo "    zone maelstrand_relay 64k;"
    echo "    hash \$maelstrand_session consistent;"
    local node
    for node in ${relay_nodes//,/ }; do
      echo "    server $node max_fails=1 fail_timeout=5s;"
    done
    echo "    keepalive 64;"
    echo "}"
    echo "upstream maelstrand_relay_any {"
    echo "    zone maelstrand_relay_any 64k;"
    for node in ${relay_nodes//,/ }; do
      echo "    server $node max_fails=1 fail_timeout=5s;"
    done
    echo "}"
    echo "upstream maelstrand_account {"
    echo "    zone maelstrand_account 64k;"
    for node in ${account_nodes//,/ }; do
      echo "    server $node max_fails=1 fail_timeout=5s;"
    done
    echo "    keepalive 16;"
    echo "}"
  } >"$dir/maelstrand-cluster/upstreams.conf"
  echo "listen 127.0.0.1:$relay_port;" >"$dir/maelstrand-cluster/relay-listen.conf"
  echo "listen 127.0.0.1:$account_port;" >"$dir/maelstrand-cluster/account-listen.conf"
  # Workers run as the user who starts nginx; root would otherwise hand them to "nobody", who
  # cannot write the private temporary folders.
  local user_line=""
  if [[ "$(id -u)" == 0 ]]; then user_line="user root root;"; fi
  cat >"$dir/nginx.conf" <<CONF
$user_line
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 4096; }
http {
    access_log $dir/logs/access.log;
    client_body_temp_path $dir/temp/body;
    proxy_temp_path $dir/temp/proxy;
    fastcgi_temp_path $dir/temp/fastcgi;
    uwsgi_temp_path $dir/temp/uwsgi;
    scgi_temp_path $dir/temp/scgi;
    include $conf;
}
CONF
}

if [[ "${1:-}" == nginx-config ]]; then
  [[ $# == 6 ]] || { echo "usage: $0 nginx-config DIR RELAY_PORT ACCOUNT_PORT RELAY_NODES ACCOUNT_NODES" >&2; exit 2; }
  write_nginx_config "$2" "$3" "$4" "$5" "$6"
  exit 0
fi

build="${1:-build}"
nodes="${MAELSTRAND_CLUSTER_NODES:-3}"
account_nodes="${MAELSTRAND_CLUSTER_ACCOUNT_NODES:-2}"
relay_port="${MAELSTRAND_RELAY_PORT:-8750}"
account_port="${MAELSTRAND_ACCOUNT_PORT:-8760}"
relay_bin="$build/services/relay/maelstrand-relay"
account_bin="$build/services/account/maelstrand-account"
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
[[ -x "$nginx_bin" ]] || { echo "nginx is not installed (apt-get install nginx)" >&2; exit 1; }
[[ -x "$relay_bin" && -x "$account_bin" ]] || { echo "no services built in $build" >&2; exit 1; }
remove_dir=""
if [[ -n "${MAELSTRAND_CLUSTER_DIR:-}" ]]; then
  dir="$MAELSTRAND_CLUSTER_DIR"
  mkdir -p -m 700 "$dir"
else
  dir="$(mktemp -d "${TMPDIR:-/tmp}/maelstrand-cluster-XXXXXX")"
  remove_dir="$dir"
fi

pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ -n "$remove_dir" ]]; then rm -rf "$remove_dir"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for port in "$relay_port" "$account_port" $(seq $((relay_port + 1)) $((relay_port + nodes))) \
            $(seq $((account_port + 1)) $((account_port + account_nodes))); do
  if port_taken "$port"; then
    echo "Port $port is already in use on 127.0.0.1; choose others with MAELSTRAND_RELAY_PORT and MAELSTRAND_ACCOUNT_PORT." >&2
    exit 1
  fi
done

# The account nodes share one folder here: the same accounts file and token secret, as nodes on
# several machines must (see the README). The first creates the secret the others then read.
relay_url="http://127.0.0.1:$relay_port"
# An account to issue invites with; its credential goes straight into a file only you can read.
credential_file="$dir/local-account.credential"
if [[ ! -s "$credential_file" ]]; then
  (umask 077 && "$account_bin" add-account local --data-dir "$dir/account" \
     >"$credential_file" 2>"$dir/add-account.log") || { cat "$dir/add-account.log" >&2; exit 1; }
fi
account_list=""
for i in $(seq 1 "$account_nodes"); do
  port=$((account_port + i))
  "$account_bin" --listen 127.0.0.1 --port "$port" --data-dir "$dir/account" \
    --relay-url "$relay_url" --public-url "http://127.0.0.1:$account_port" \
    >"$dir/account-$i.stdout" 2>"$dir/account-$i.log" &
  pids+=($!)
  wait_listening "$dir/account-$i.stdout" "${pids[-1]}" "account node $i" "$dir/account-$i.log"
  account_list+="${account_list:+,}127.0.0.1:$port"
done

relay_list=""
for i in $(seq 1 "$nodes"); do
  port=$((relay_port + i))
  "$relay_bin" --listen 127.0.0.1 --port "$port" --data-dir "$dir/relay-$i" --node-name "relay-$i" \
    --token-secret-file "$dir/account/relay-token.secret" \
    --accounts-file "$dir/account/accounts.json" \
    >"$dir/relay-$i.stdout" 2>"$dir/relay-$i.log" &
  pids+=($!)
  wait_listening "$dir/relay-$i.stdout" "${pids[-1]}" "relay node $i" "$dir/relay-$i.log"
  relay_list+="${relay_list:+,}127.0.0.1:$port"
  echo "relay node relay-$i: pid ${pids[-1]}, http://127.0.0.1:$port"
done

write_nginx_config "$dir/nginx" "$relay_port" "$account_port" "$relay_list" "$account_list"
"$nginx_bin" -p "$dir/nginx" -c "$dir/nginx/nginx.conf" -g 'daemon off;' 2>"$dir/nginx/logs/stderr.log" &
pids+=($!)
for _ in $(seq 100); do
  port_taken "$relay_port" && break
  kill -0 "${pids[-1]}" 2>/dev/null || { cat "$dir/nginx/logs/stderr.log" >&2; echo "nginx did not start" >&2; exit 1; }
  sleep 0.1
done

cat <<MSG

Relay:           $relay_url   (nginx over $nodes nodes; admits relay tokens only)
Account service: http://127.0.0.1:$account_port   (nginx over $account_nodes nodes)
Folder:          $dir   (node logs, stores, nginx configuration and logs)
  curl $relay_url/health            # names the node that answered
Local account:   local, credential in $credential_file
  MAELSTRAND_ACCOUNT_KEY="\$(cat '$credential_file')" $build/cli/maelstrand invite --api http://127.0.0.1:$account_port
Press Ctrl-C to stop.
MSG
wait -n "${pids[@]}"
