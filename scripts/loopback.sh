# shellcheck shell=bash
# Shell functions of the scripts that start the services on loopback (run-local.sh,
# run-cluster.sh); sourced by them, never run on its own.

# Waits (at most 20 s) for a service's "listening on" line in OUT, the file its stdout goes to,
# and ends the script when the service (process PID) stops first or takes longer. A LOG given
# is named in the message, as where to look.
# Usage: wait_listening OUT PID NAME [LOG]
wait_listening() {
  local out="$1" pid="$2" name="$3" hint="${4:+ (see $4)}"
  for _ in $(seq 200); do
    grep -q 'listening on http://' "$out" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { echo "$name did not start$hint" >&2; exit 1; }
    sleep 0.1
  done
  echo "$name did not start within 20 s$hint" >&2
  exit 1
}

# Whether something answers on 127.0.0.1 port PORT.
# Usage: port_taken PORT
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
