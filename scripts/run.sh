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
  # In the namespaces, with the capabilities they grant: loopback with multicast. The rest runs
  # without them.
  unset VEXARO_RUN_INSIDE
  ip link set lo up
  ip link set lo multicast on
  ip route add 224.0.0.0/4 dev lo
  inside=(dbus-run-session -- env VEXARO_RUN_INSIDE=2 "$0" "$@")
  if [ -z "${DISPLAY:-}" ]; then
    inside=(xvfb-run -a "${inside[@]}")
    # On this Xvfb nobody sees the app and no assistive technology reaches its private bus, so
    # GTK and WebKit leave accessibility off, rather than start an accessibility bus there and
    # print its start: GTK's bridge stays out, WebKit's web process gets no bus, and its UI
    # process is given one it never uses instead of asking the bus to start one.
    export NO_AT_BRIDGE=1 WEBKIT_A11Y_BUS_ADDRESS= AT_SPI_BUS_ADDRESS=unix:path=/dev/null
  fi
  exec setpriv --inh-caps=-all --ambient-caps=-all -- "${inside[@]}"
fi

if [ "${VEXARO_RUN_INSIDE:-}" = 2 ]; then
  # On the new bus (and display): the record, then the app.
  unset VEXARO_RUN_INSIDE
  state_dir=$1 program=$2
  shift 2
  write_app_state "$state_dir" "$$" "$program"
  # Mesa finds its shader cache through the user database, where this user's home may be
  # another's; the user's own cache folder is GLib's default too.
  export XDG_CACHE_HOME="${XDG_CACHE_HOME:-$HOME/.cache}"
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

# In the namespaces the app is the user who started it (root becomes user 1000 there): a bus
# daemon that runs as root tries to raise its open-file limit to 65536, which no process in a user
# namespace may, and says so at every start.
user=$(id -u) group=$(id -g)
if [ "$user" = 0 ]; then
  user=1000 group=1000
fi
# The app runs in a session of its own, so that a terminal's Ctrl-C (or a signal to this script's
# group) does not reach the display server and bus under it, which would end at once, before the
# app had quit. The signal goes to the app alone, which quits as its own Quit does; a terminal
# that closes quits it too.
setsid unshare --net --map-user="$user" --map-group="$group" --keep-caps \
  env VEXARO_RUN_INSIDE=1 "$0" "$state_dir" "$program" "$@" &
session=$!
pass_on() {  # signal
  if read_app_state "$state_dir"; then
    kill "-$1" "$app_pid" 2>/dev/null || true
  else
    # Not started yet: nothing in the session has anything to save.
    kill -TERM -- "-$session" 2>/dev/null || true
  fi
}
trap 'pass_on INT' INT
trap 'pass_on TERM' TERM HUP
# A signal ends a wait early; the session's own end ends the loop.
while kill -0 "$session" 2>/dev/null; do wait "$session" || true; done
status=0
wait "$session" || status=$?
trap - INT TERM HUP
exec 9>&-

# The record of an app that has ended goes with it.
if ! read_app_state "$state_dir"; then
  rm -f "$state_dir/app.state"
fi
exit "$status"
