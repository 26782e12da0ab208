#!/bin/sh
# Runs one shell integration program in a private network namespace (only loopback up), on a
# virtual X display, with a session bus of its own and a fresh home folder.
#   run_itest.sh <program> [arguments...]
set -eu
if [ "${VEXA_ITEST_INSIDE:-}" != 1 ]; then
  exec unshare --net env VEXA_ITEST_INSIDE=1 \
    xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$0" "$@"
fi
ip link set lo up
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
unset APPDATA LOCALAPPDATA
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" NO_AT_BRIDGE=1
"$@"
