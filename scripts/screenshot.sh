#!/usr/bin/env bash
# Saves a picture of the display that the running app (started with scripts/run.sh) is on, as a
# PNG: on a machine with no desktop the app runs on Xvfb, where nobody sees its window, and this
# shows it (and the pairing code on it). The display and its Xauthority come from the app's record.
#   scripts/screenshot.sh [FILE]    (default: vexaro-screenshot.png in the current folder)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/scripts/app_state.sh"
file=${1:-vexaro-screenshot.png}
if [ -d "$file" ]; then
  echo "screenshot: $file is a folder; name the file to save the picture in" >&2
  exit 1
fi

state_dir=$(app_state_dir)
if ! read_app_state "$state_dir"; then
  echo "screenshot: no Vexaro app is running; start it with scripts/run.sh and run this again" >&2
  exit 1
fi
if [ -z "$app_display" ]; then
  echo "screenshot: the running app (process $app_pid) has no display on record; quit it and start again" >&2
  exit 1
fi
if ! command -v scrot >/dev/null; then
  echo "screenshot: scrot is not installed; scripts/deps.sh installs it" >&2
  exit 1
fi

# scrot reads % and $ in its file name as fields to fill in, and adds a number to a name that
# exists: it writes a plain name in a folder of its own, which then takes the place of FILE.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! (exec_in_app scrot --overwrite --silent "$work/screen.png") || [ ! -s "$work/screen.png" ]; then
  echo "screenshot: could not take a picture of display $app_display" >&2
  exit 1
fi
mv -f "$work/screen.png" "$file"
echo "screenshot: display $app_display saved in $file"
