#!/usr/bin/env bash
# Sets up, builds and starts Vexaro. The app runs in a private network namespace with only
# loopback, so its advertising and host stay on this machine; without a display it runs on Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
app="$PWD/build/apps/desktop/src-shell/vexaro"
inner="ip link set lo up && exec \"$app\" \"\$@\""
if [ -n "${DISPLAY:-}" ]; then
  exec unshare --net --map-root-user sh -c "$inner" vexaro "$@"
fi
exec unshare --net --map-root-user xvfb-run -a dbus-run-session -- sh -c "$inner" vexaro "$@"
