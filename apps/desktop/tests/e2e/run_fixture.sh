# Sourced by the tests of scripts/run.sh (bash): a new folder `dir` holding a new user's home,
# runtime folder and the app's folders, all exported; `fail`, which shows the files that
# `outputs` names, and `wait_for`. The test's EXIT trap removes `dir`.
dir=$(mktemp -d)
state_dir="$dir/runtime/vexaro"
mkdir -p "$dir/roaming" "$dir/local" "$dir/home"
mkdir -m 700 "$dir/runtime"
export APPDATA="$dir/roaming" LOCALAPPDATA="$dir/local" HOME="$dir/home"
# Nothing in a new user's environment turns accessibility off; run.sh does it on its own Xvfb.
unset NO_AT_BRIDGE WEBKIT_A11Y_BUS_ADDRESS AT_SPI_BUS_ADDRESS
export XDG_CONFIG_HOME="$dir/home/config" XDG_DATA_HOME="$dir/home/data"
export XDG_RUNTIME_DIR="$dir/runtime"
log="$LOCALAPPDATA/app.vexaro.desktop/logs/vexaro.log"

fail() {
  echo "$1" >&2
  local file
  for file in "${outputs[@]}"; do
    [ -f "$file" ] && { echo "--- $file" >&2; cat "$file" >&2; }
  done
  exit 1
}

# Bounded waits: 90 s in steps of 0.2 s (WebKit starts slowly on a busy machine).
wait_for() {  # what, command...
  local what=$1 steps=0
  shift
  until "$@"; do
    [ "$steps" -lt 450 ] || fail "after 90 s: $what"
    sleep 0.2
    steps=$((steps + 1))
  done
}
