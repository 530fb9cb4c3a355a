#!/usr/bin/env bash
# Runs the console equipment and the console host against each other on a
# condition file (samples/zrs.ini by default) and ends by itself:
#   scripts/run-samples.sh [console-program [condition-file]]
# The equipment ("e": automatic reply, list dumps) listens on the file's
# PORT; the host ("h -c": automatic connection) runs program 1 of host.ssl
# through request 21 and then ends; the equipment is ended after it. Every
# line is printed with its side in front. The exit status is 0 when both
# sides ended with 0 and the script printed the equipment's S1F2 answer.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
console="${1:-$here/build/pelmora-console}"
ini="${2:-$here/samples/zrs.ini}"
limit=120  # seconds for the host's whole run

if [ ! -x "$console" ]; then
  echo "run-samples: no console program at $console" >&2
  exit 1
fi
port="$(sed -n 's/^[[:space:]]*PORT[[:space:]]*=[[:space:]]*\([0-9]*\).*/\1/p' "$ini" | head -n 1)"
port="${port:-5000}"
# Something that accepts connections on the port would take the host's
# connection, or keep the equipment from listening.
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "run-samples: port $port is taken by another program; end it, or change PORT in $ini" >&2
  exit 1
fi

work="$(mktemp -d)"
equip_pid=""
cleanup() {
  if [ -n "$equip_pid" ] && kill -0 "$equip_pid" 2>/dev/null; then kill -9 "$equip_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkfifo "$work/equip.in"

# Prompts go to the standard error: only the lines are shown.
"$console" e -i "$ini" +s equip.ssl <"$work/equip.in" 2>/dev/null > >(sed -u 's/^/EQUIP | /') &
equip_pid=$!
exec 3>"$work/equip.in"  # the equipment's input stays open until the host is done

set +e
printf '21\n1\n0\n' | timeout -s KILL "$limit" "$console" h -c -i "$ini" +s host.ssl 2>/dev/null \
  > >(tee "$work/host.out" | sed -u 's/^/HOST  | /')
host_rc=$?
set -e

printf '0\n' >&3
exec 3>&-
set +e
wait "$equip_pid"
equip_rc=$?
set -e
equip_pid=""
wait  # the two line printers
if [ "$host_rc" -ne 0 ] || [ "$equip_rc" -ne 0 ]; then
  echo "run-samples: host ended with $host_rc, equipment with $equip_rc" >&2
  exit 1
fi
if ! grep -q "S1F2: MDLN=" "$work/host.out"; then
  echo "run-samples: the host's script did not get the equipment's S1F2" >&2
  exit 1
fi
