#!/usr/bin/env bash
# Runs the test phone beside the running app (started with scripts/run.sh): in the app's network
# namespace, where the app's phone host listens on loopback, and with the phone's identity (all
# it keeps) in ${XDG_DATA_HOME:-~/.local/share}/vexa-phone unless the arguments name a --dir.
# Builds the phone first when it is not built.
#   scripts/phone.sh [vexa-phone arguments]...    (scripts/phone.sh --help lists them)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/scripts/app_state.sh"

phone="$repo/build/tools/phone/vexa-phone"
if [ ! -x "$phone" ]; then
  echo "phone: building the test phone first" >&2
  "$repo/scripts/build.sh" vexa-phone >&2
fi
has() {  # whether the arguments after $1 hold $1
  local wanted=$1 argument
  shift
  for argument in "$@"; do [ "$argument" = "$wanted" ] && return 0; done
  return 1
}
if has --help "$@" || has -h "$@"; then
  exec "$phone" "$@"
fi

state_dir=$(app_state_dir)
if ! read_app_state "$state_dir"; then
  echo "phone: no Vexaro app is running; start it with scripts/run.sh and run this again" >&2
  exit 1
fi

arguments=("$@")
if ! has --dir "$@"; then
  data="${XDG_DATA_HOME:-$HOME/.local/share}/vexa-phone"
  mkdir -p "$data"
  arguments+=(--dir "$data")
fi
exec_in_app "$phone" "${arguments[@]}"
