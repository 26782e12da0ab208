#!/bin/sh
# Runs one shell integration program in a private network namespace (only loopback up), on a
# virtual X display, with a session bus of its own, a fresh home folder and a temporary folder of
# its own, which must be empty when the program ends: whatever a test made there, it removes, also
# when a later test of the same program runs after it.
#   run_itest.sh <program> [arguments...]
set -eu
if [ "${VEXA_ITEST_INSIDE:-}" != 1 ]; then
  exec unshare --net env VEXA_ITEST_INSIDE=1 \
    xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$0" "$@"
fi
ip link set lo up
home=$(mktemp -d)
tmp=$(mktemp -d)
# WebKit's helper processes may still write their storage for a moment after the program has
# ended; the clean-up tries again a few times, and never turns the program's result.
clean_home() {
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    rm -rf "$home" 2>/dev/null && return 0
    sleep 0.2
  done
  echo "run_itest.sh: $home left behind" >&2
}
trap 'clean_home || true; rm -rf "$tmp"' EXIT
unset APPDATA LOCALAPPDATA
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" NO_AT_BRIDGE=1
status=0
TMPDIR="$tmp" "$@" || status=$?
left=$(find "$tmp" -mindepth 1)
if [ -n "$left" ]; then
  echo "run_itest.sh: the program left in its temporary folder:" >&2
  echo "$left" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
