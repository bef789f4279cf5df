#!/bin/sh
# Stands in for the tunnel program in tests; nothing leaves the machine.
# FAKE_TUNNEL_DIR: where it records its arguments (args.<n>) and counts its runs (runs).
# FAKE_TUNNEL_MODE: quick (its address in a box of bars, twice), named (four connection lines),
# expire (its address, then the expiry line), silent (no output), stubborn (quick, ignores SIGTERM).
# FAKE_TUNNEL_DOMAIN: the quick-tunnel domain of its addresses.
dir=${FAKE_TUNNEL_DIR:?}
n=$(( $(cat "$dir/runs" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$dir/runs"
printf '%s\n' "$*" > "$dir/args.$n"
addr="https://run-$n.${FAKE_TUNNEL_DOMAIN:-localhost}"
case "${FAKE_TUNNEL_MODE:-quick}" in
  quick|stubborn)
    [ "$FAKE_TUNNEL_MODE" = stubborn ] && trap '' TERM
    echo "INF Requesting new quick Tunnel..." >&2
    echo "INF +--------------------------------------------------------------------------------------------+"
    echo "INF |  $addr                                                                   |"
    echo "INF +--------------------------------------------------------------------------------------------+"
    echo "INF again: $addr"
    ;;
  named)
    for i in 0 1 2 3; do echo "INF Registered tunnel connection connIndex=$i"; done
    ;;
  expire)
    echo "INF |  $addr  |"
    echo "ERR Unauthorized: Tunnel not found"
    ;;
  silent) ;;
esac
while :; do sleep 1; done
