#!/bin/sh
# Runs a program in a private network namespace whose only interface, lo, carries multicast, with
# a few extra addresses on lo for the address listing:
#   multicast_netns.sh <program> [arguments...]
set -eu
if [ "${VEXA_NETNS_INSIDE:-}" != 1 ]; then
  exec unshare --net env VEXA_NETNS_INSIDE=1 sh "$0" "$@"
fi
ip link set lo up
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo
ip addr add 10.0.0.5/32 dev lo
ip addr add 169.254.3.4/32 dev lo
ip -6 addr add 2001:db8::7/128 dev lo nodad
ip -6 addr add fe80::1/128 dev lo nodad
exec "$@"
