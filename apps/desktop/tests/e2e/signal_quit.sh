#!/usr/bin/env bash
# scripts/run.sh's app quits as its own Quit does on a terminal's Ctrl-C (SIGINT to run.sh's
# process group; without a display, so on run.sh's own Xvfb) and on SIGTERM to the app (on a
# display with a notification area, where the app's icon docks): the app logs the signal and
# ends with 0, run.sh ends with 0 and removes the app's record, and nothing of the app is left.
# Neither start prints a critical GTK message or the private bus's open-file-limit warning, and the
# start on run.sh's own Xvfb prints nothing of an accessibility bus.
#   signal_quit.sh <path to vexaro> <path to scripts/run.sh> <path to webshell_notification_area>
set -eu
. "$(dirname "$2")/app_state.sh"
program=$1
run=$2
area_program=$3
case "${4:-}" in
  "")
    echo "== Ctrl-C in run.sh's terminal, without a display"
    env -u DISPLAY "$0" "$program" "$run" "$area_program" --ctrl-c
    echo "== SIGTERM to the app, on a display with a notification area"
    exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$program" "$run" "$area_program" --sigterm
    ;;
  --ctrl-c) unset DISPLAY ;;
esac
mode=$4

. "$(dirname "$0")/run_fixture.sh"
export VEXARO_APP="$program"
workspace="$APPDATA/app.vexaro.desktop/workspace.json"
outputs=("$dir/run.out" "$dir/area.out")
run_pid=
area_pid=

# What this test started and what they left: the processes with its runtime folder in their
# environment, but for this script's own shells and the notification area. Builtins only.
left_over() {
  local proc pid entry
  for proc in /proc/[0-9]*; do
    pid=${proc#/proc/}
    case " $$ $BASHPID $area_pid " in *" $pid "*) continue ;; esac
    while IFS= read -r -d '' entry; do
      if [ "$entry" = "XDG_RUNTIME_DIR=$dir/runtime" ]; then
        echo "$pid"
        break
      fi
    done 2>/dev/null <"$proc/environ" || true
  done
}

cleanup() {
  for pid in $(left_over) $area_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $run_pid $area_pid; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

running() { kill -0 "$run_pid" 2>/dev/null; }
up() {
  running || fail "run.sh ended before its app was up"
  # The page turned the phone link on through the app's loop: the start is over.
  [ -f "$workspace" ] && grep -Eq '"remote"[[:space:]]*:[[:space:]]*true' "$workspace"
}
docked() { grep -q "notification area: docked " "$dir/area.out"; }

if [ "$mode" = --sigterm ]; then
  "$area_program" >"$dir/area.out" 2>&1 &
  area_pid=$!
  wait_for "the notification area is ready" grep -q "ready" "$dir/area.out"
fi

# Its own process group, as a terminal's foreground job has.
set -m
"$run" >"$dir/run.out" 2>&1 &
run_pid=$!
set +m
wait_for "the app is up" up
read_app_state "$state_dir" || fail "no record of the running app"
if [ "$mode" = --sigterm ]; then
  wait_for "the app's icon docks" docked
  signal=SIGTERM
  kill -TERM "$app_pid"
else
  signal=SIGINT
  kill -INT -- "-$run_pid"
fi

wait_for "run.sh ends after $signal" eval '! running'
status=0
wait "$run_pid" || status=$?
run_pid=
[ "$status" -eq 0 ] || fail "run.sh ended with $status after $signal"
grep -q "INFO webshell::gtk: $signal: la aplicación se cierra" "$log" ||
  fail "the app's log does not show the quit on $signal"
[ ! -e "$state_dir/app.state" ] || fail "the app's record is left"
# WebKit's helper processes may take a moment to follow the app.
steps=0
while left=$(left_over) && [ -n "$left" ]; do
  [ "$steps" -lt 450 ] || fail "after 90 s, processes of the app are left: $(echo $left)"
  sleep 0.2
  steps=$((steps + 1))
done
noise="-CRITICAL|Failed to set fd limit"
[ "$mode" = --ctrl-c ] && noise="$noise|a11y|atspi|SpiRegistry|accessibility"
if grep -E -- "$noise" "$dir/run.out" >&2; then
  fail "the start printed the lines above"
fi
echo "$signal: the app quit with 0, run.sh ended with 0 and removed the record, nothing is left"
