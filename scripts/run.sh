#!/usr/bin/env bash
# Sets up, builds and starts Vexaro; while it runs, starting it again shows its window.
#
# The app runs in a private user and network namespace where only loopback is up (with multicast,
# for its advertising), on a session bus of its own, so that its phone host and advertising stay
# on this machine; without a display it runs on Xvfb. The first start records the running app
# (scripts/app_state.sh). A later start joins that app's namespaces and bus, where the app's
# single-instance check hands over to the running app, which shows its main window; the later
# start then ends with 0 and builds nothing. A start that comes while another sets up, builds or
# starts the app waits for it, then does the same.
#
# Only the app is built (scripts/build.sh vexaro); the page is installed and built again only
# when its sources changed (scripts/deps.sh). VEXARO_APP=<a built vexaro> starts that program
# instead and skips both (the tests do).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/app_state.sh

if [ "${VEXARO_RUN_INSIDE:-}" = 1 ]; then
  # In the namespace, on the new bus (and display): loopback with multicast, the record, the app.
  unset VEXARO_RUN_INSIDE
  state_dir=$1 program=$2
  shift 2
  ip link set lo up
  ip link set lo multicast on
  ip route add 224.0.0.0/4 dev lo
  write_app_state "$state_dir" "$$" "$program"
  # Another start may look for the app from now on.
  flock -u 9
  exec "$program" "$@" 9>&-
fi

state_dir=$(app_state_dir)

show_running_app() {
  if [ ! -x "$app_program" ]; then
    echo "vexaro: the running app's program $app_program is gone; quit the app and start again" >&2
    exit 1
  fi
  echo "vexaro: the app is running (process $app_pid): showing its window" >&2
  # The app is recorded just before its program starts, and the program started here hands over
  # only to an app that holds its name on the bus; before that it would become a second app. A
  # bus that ends (the app did) ends the wait.
  if ! (exec_in_app gdbus wait --session --timeout 90 app.vexaro.desktop) >/dev/null 2>&1; then
    echo "vexaro: the app (process $app_pid) did not come up; quit it and start again" >&2
    exit 1
  fi
  exec_in_app "$app_program" "$@"
}

# One start at a time from here until the new app is recorded, the setup and the build included:
# two first starts at once would build side by side, and the second then shows the first's app.
exec 9>>"$state_dir/lock"
if ! flock -n 9; then
  echo "vexaro: another start is setting up the app: waiting for it" >&2
  flock 9
fi
if read_app_state "$state_dir"; then
  exec 9>&-
  show_running_app "$@"
fi

if [ -n "${VEXARO_APP:-}" ]; then
  program=$VEXARO_APP
else
  # Without the lock's descriptor, so that nothing they leave running holds the lock.
  scripts/deps.sh 9>&-
  scripts/build.sh vexaro 9>&-
  program="$PWD/build/apps/desktop/src-shell/vexaro"
fi

inside=(env VEXARO_RUN_INSIDE=1 dbus-run-session -- "$0" "$state_dir" "$program" "$@")
if [ -z "${DISPLAY:-}" ]; then
  inside=(xvfb-run -a "${inside[@]}")
fi
status=0
unshare --net --map-root-user "${inside[@]}" || status=$?
exec 9>&-

# The record of an app that has ended goes with it.
if ! read_app_state "$state_dir"; then
  rm -f "$state_dir/app.state"
fi
exit "$status"
