#!/bin/sh
# The real program with its embedded page, on a virtual display, in a network
# namespace where only loopback is up: the main page turns the phone link on
# through the dispatcher by itself, so workspace.json comes to hold
# "remote": true without any click.
#   remote_on.sh <path to vexaro>
set -eu
if [ "${VEXA_E2E_INSIDE:-}" != 1 ]; then
  exec unshare --net env VEXA_E2E_INSIDE=1 \
    xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$0" "$@"
fi
ip link set lo up

program=$1
dir=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/roaming" "$dir/local" "$dir/home"
export APPDATA="$dir/roaming" LOCALAPPDATA="$dir/local" HOME="$dir/home" NO_AT_BRIDGE=1
export XDG_CONFIG_HOME="$dir/home/config" XDG_DATA_HOME="$dir/home/data"
file="$APPDATA/app.vexaro.desktop/workspace.json"

"$program" >"$dir/out.log" 2>&1 &
pid=$!

# Bounded wait: 90 s in steps of 0.2 s (WebKit starts slowly on a busy machine).
steps=0
while [ "$steps" -lt 450 ]; do
  if [ -f "$file" ] && grep -Eq '"remote"[[:space:]]*:[[:space:]]*true' "$file"; then
    echo "workspace.json holds \"remote\": true after about $((steps / 5)) s"
    exit 0
  fi
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "vexaro ended before the page turned the phone link on" >&2
    cat "$dir/out.log" >&2
    exit 1
  fi
  sleep 0.2
  steps=$((steps + 1))
done
echo "workspace.json never held \"remote\": true" >&2
if [ -f "$file" ]; then cat "$file" >&2; else echo "(no $file)" >&2; fi
cat "$dir/out.log" >&2
exit 1
