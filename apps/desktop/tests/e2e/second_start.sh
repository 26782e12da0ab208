#!/usr/bin/env bash
# scripts/run.sh started twice, without a display (the app on Xvfb) and with one: the second start
# joins the first app, whose log then says that it showed its window, ends with 0, and leaves one
# app running. The first start is made over a record left by an app that is gone.
#   second_start.sh <path to vexaro> <path to scripts/run.sh>
set -eu
. "$(dirname "$2")/app_state.sh"
program=$1
run=$2
case "${3:-}" in
  "")
    echo "== without a display"
    env -u DISPLAY "$0" "$program" "$run" --no-display
    echo "== with a display"
    exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$program" "$run" --with-display
    ;;
  --no-display) unset DISPLAY ;;
esac

dir=$(mktemp -d)
state_dir="$dir/runtime/vexaro"
first=
second=

# The processes of the program that belong to this test: those of its runtime folder.
# Only builtins for the processes of others: a fork for each is slow on a busy machine.
app_processes() {
  local proc
  for proc in /proc/[0-9]*; do
    [ "$proc/exe" -ef "$program" ] || continue
    grep -qxz "XDG_RUNTIME_DIR=$dir/runtime" "$proc/environ" 2>/dev/null || continue
    echo "${proc#/proc/}"
  done
}

cleanup() {
  # The apps this test started end, and with them the starts.
  for pid in $(app_processes); do kill "$pid" 2>/dev/null || true; done
  for pid in $first $second; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/roaming" "$dir/local" "$dir/home"
mkdir -m 700 "$dir/runtime"
export APPDATA="$dir/roaming" LOCALAPPDATA="$dir/local" HOME="$dir/home" NO_AT_BRIDGE=1
export XDG_CONFIG_HOME="$dir/home/config" XDG_DATA_HOME="$dir/home/data"
export XDG_RUNTIME_DIR="$dir/runtime" VEXARO_APP="$program"
log="$LOCALAPPDATA/app.vexaro.desktop/logs/vexaro.log"

fail() {
  echo "$1" >&2
  for file in "$dir/first.out" "$dir/second.out"; do
    [ -f "$file" ] && { echo "--- $file" >&2; cat "$file" >&2; }
  done
  exit 1
}

# A record of an app that is gone: this shell's own id with another start time.
mkdir -m 700 "$state_dir"
printf 'pid=%s\nstart=1\nprogram=%s\nbus=unix:path=%s/none\n' "$$" "$program" "$dir" \
  >"$state_dir/app.state"

"$run" >"$dir/first.out" 2>&1 &
first=$!

# Bounded wait (90 s in steps of 0.2 s; WebKit starts slowly on a busy machine) until the first
# app holds its name on its bus, so that it is the one running.
steps=0
until read_app_state "$state_dir" &&
  (exec_in_app dbus-send --session --print-reply --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:app.vexaro.desktop \
    2>/dev/null | grep -q 'boolean true'); do
  kill -0 "$first" 2>/dev/null || fail "the first start ended before its app was up"
  [ "$steps" -lt 450 ] || fail "the first app never took its name on its bus"
  sleep 0.2
  steps=$((steps + 1))
done


"$run" >"$dir/second.out" 2>&1 &
second=$!
steps=0
while kill -0 "$second" 2>/dev/null; do
  [ "$steps" -lt 450 ] || fail "the second start still runs after 90 s: it started an app of its own"
  sleep 0.2
  steps=$((steps + 1))
done
status=0
wait "$second" || status=$?
second=
[ "$status" -eq 0 ] || fail "the second start ended with $status"
grep -q "segundo inicio: se muestra la ventana principal" "$log" ||
  fail "the first app's log does not show the second start"
kill -0 "$app_pid" 2>/dev/null || fail "the first app is gone"

apps=$(app_processes | wc -l)
[ "$apps" -eq 1 ] || fail "$apps app processes run, not one"
echo "second start: exit 0, the first app showed its window, one app runs"
