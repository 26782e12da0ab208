#!/usr/bin/env bash
# scripts/run.sh started twice, without a display (the app on Xvfb) and with one: the second start
# joins the first app, whose log then says that it showed its window, ends with 0, and leaves one
# app running. The first start is made over a record left by an app that is gone. Then two first
# starts at once on a clone that is not built: the second waits while the first sets up and
# builds, builds nothing itself, and shows the first's app in the same way, although that app is
# slow to start.
#   second_start.sh <path to vexaro> <path to scripts/run.sh>
set -eu
. "$(dirname "$2")/app_state.sh"
program=$1
run=$2
mode=${3:-}
case "$mode" in
  "")
    echo "== without a display"
    env -u DISPLAY "$0" "$program" "$run" --no-display
    echo "== two first starts at once"
    env -u DISPLAY "$0" "$program" "$run" --together
    echo "== with a display"
    exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$program" "$run" --with-display
    ;;
  --no-display | --together) unset DISPLAY ;;
esac

. "$(dirname "$0")/run_fixture.sh"
export VEXARO_APP="$program"
outputs=("$dir/first.out" "$dir/second.out")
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
  # A build stand-in still waiting fails, so that its start ends without an app.
  touch "$dir/stop"
  # The apps this test started end, and with them the starts.
  for pid in $(app_processes); do kill "$pid" 2>/dev/null || true; done
  for pid in $first $second; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

# A record of an app that is gone: this shell's own id with another start time.
mkdir -m 700 "$state_dir"
printf 'pid=%s\nstart=1\nprogram=%s\nbus=unix:path=%s/none\n' "$$" "$program" "$dir" \
  >"$state_dir/app.state"

# The lines a file has, 0 when there is no file.
lines() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }

if [ "$mode" = --together ]; then
  # A clone of the scripts with nothing built: its setup and build stand-ins note each run, and
  # the build waits until the test lets it finish, so that the second start comes while the first
  # builds. The build then puts the program where scripts/run.sh looks for it.
  unset VEXARO_APP
  mkdir -p "$dir/clone/scripts"
  cp "$run" "$(dirname "$run")/app_state.sh" "$dir/clone/scripts/"
  run="$dir/clone/scripts/run.sh"
  printf '#!/bin/sh\necho setup >>"%s/setups"\n' "$dir" >"$dir/clone/scripts/deps.sh"
  cat >"$dir/clone/scripts/build.sh" <<EOF
#!/bin/sh
echo build >>"$dir/builds"
# Bounded wait (90 s) for the test's word.
steps=0
until [ -e "$dir/go" ]; do
  [ ! -e "$dir/stop" ] && [ "\$steps" -lt 900 ] || exit 1
  sleep 0.1
  steps=\$((steps + 1))
done
mkdir -p build/apps/desktop/src-shell
ln -sf "$dir/late-first-app" build/apps/desktop/src-shell/vexaro
EOF
  # The program as built. Its first run starts late, as on a busy machine: only once the second
  # start, let go when the first app was recorded, has gone on to show the app, either running the
  # program itself or waiting for something of its own (any child process). Bounded (90 s).
  cat >"$dir/late-first-app" <<EOF
#!/bin/sh
if mkdir "$dir/first-app" 2>/dev/null; then
  second=\$(cat "$dir/second.pid")
  steps=0
  until [ "\$steps" -ge 900 ] || [ -e "$dir/stop" ]; do
    if grep -q "showing its window" "$dir/second.out"; then
      stat=\$(cat "/proc/\$second/stat" 2>/dev/null) || break
      case "\$stat" in *"(vexaro)"*) break ;; esac
      for proc in /proc/[0-9]*; do
        read -r stat 2>/dev/null <"\$proc/stat" || continue
        set -- \${stat##*) }
        [ "\$2" = "\$second" ] && break 2
      done
    fi
    sleep 0.1
    steps=\$((steps + 1))
  done
fi
exec "$program" "\$@"
EOF
  chmod +x "$dir/clone/scripts/deps.sh" "$dir/clone/scripts/build.sh" "$dir/late-first-app"
fi

"$run" >"$dir/first.out" 2>&1 &
first=$!

first_builds() {
  kill -0 "$first" 2>/dev/null || fail "the first start ended before it built"
  [ "$(lines "$dir/builds")" -ge 1 ]
}
second_waits() {
  [ "$(lines "$dir/setups")" -lt 2 ] || fail "both starts ran the setup at once"
  [ "$(lines "$dir/builds")" -lt 2 ] || fail "both starts ran the build at once"
  kill -0 "$second" 2>/dev/null || fail "the second start ended while the first was building"
  grep -q "another start is setting up the app: waiting for it" "$dir/second.out"
}
# The first app holds its name on its bus, so that it is the one running.
first_app_up() {
  kill -0 "$first" 2>/dev/null || fail "the first start ended before its app was up"
  read_app_state "$state_dir" &&
    (exec_in_app dbus-send --session --print-reply --dest=org.freedesktop.DBus \
      /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:app.vexaro.desktop \
      2>/dev/null | grep -q 'boolean true')
}
second_ended() { ! kill -0 "$second" 2>/dev/null; }

if [ "$mode" = --together ]; then
  wait_for "the first start builds" first_builds
  "$run" >"$dir/second.out" 2>&1 &
  second=$!
  echo "$second" >"$dir/second.pid"
  wait_for "the second start waits for the first, or builds" second_waits
  touch "$dir/go"
fi

wait_for "the first app takes its name on its bus" first_app_up

if [ "$mode" != --together ]; then
  "$run" >"$dir/second.out" 2>&1 &
  second=$!
fi
wait_for "the second start ends (else it started an app of its own)" second_ended
status=0
wait "$second" || status=$?
second=
[ "$status" -eq 0 ] || fail "the second start ended with $status"
grep -q "segundo inicio: se muestra la ventana principal" "$log" ||
  fail "the first app's log does not show the second start"
kill -0 "$app_pid" 2>/dev/null || fail "the first app is gone"

apps=$(app_processes | wc -l)
[ "$apps" -eq 1 ] || fail "$apps app processes run, not one"
if [ "$mode" = --together ]; then
  [ "$(lines "$dir/setups")" -eq 1 ] || fail "the setup ran $(lines "$dir/setups") times, not once"
  [ "$(lines "$dir/builds")" -eq 1 ] || fail "the build ran $(lines "$dir/builds") times, not once"
  echo "two first starts: one setup and one build, the second start showed the first app"
fi
echo "second start: exit 0, the first app showed its window, one app runs"
