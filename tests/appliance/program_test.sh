#!/usr/bin/env bash
# nas-appliance starts, answers on its address, and stops cleanly on SIGTERM;
# its own messages come on standard error (merged here, nothing else is
# written without --trace).
set -euo pipefail
prog=$1
dir=$(mktemp -d /tmp/nas-appliance-prog-XXXXXX)
trap 'rm -rf "$dir"' EXIT
coproc APP { exec "$prog" --export "/vol/ds1=$dir" --no-open-confirm 2>&1 >/dev/null; }
pid=$APP_PID
exec 4<&"${APP[0]}"
read -r line <&4                     # blocks until the appliance listens
echo "$line"
addr=$(echo "$line" | sed -n 's/^nas-appliance: listening on \([^ ]*\) port 2049$/\1/p')
[ -n "$addr" ] || { echo "no address in: $line"; exit 1; }
# The port answers TCP.
exec 3<>"/dev/tcp/$addr/2049"
exec 3>&-
kill -TERM "$pid"
read -r last <&4
echo "$last"
wait "$pid"
[ "$last" = "nas-appliance: stopped (signal 15)" ]
