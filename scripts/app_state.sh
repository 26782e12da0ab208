# Sourced by run.sh and phone.sh: where a running Vexaro app records itself, and how another
# command finds it. The app lives in a private user and network namespace with a session bus of
# its own; the record says which process to join (its id and start time, so that a reused id
# never passes for it), which bus to use and which display it is on.

# The folder of the record: the user's runtime folder, else one of the user's own in /tmp.
app_state_dir() {
  local dir
  if [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -d "$XDG_RUNTIME_DIR" ]; then
    dir="$XDG_RUNTIME_DIR/vexaro"
  else
    dir="${TMPDIR:-/tmp}/vexaro-$(id -u)"
  fi
  mkdir -p -m 700 "$dir" 2>/dev/null || true
  if [ ! -d "$dir" ] || [ ! -O "$dir" ]; then
    echo "vexaro: $dir is not a folder of this user; it cannot hold the running app's record" >&2
    return 1
  fi
  printf '%s\n' "$dir"
}

# The start time of process $1 (clock ticks since boot), or nothing when there is no such process.
process_start() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  # The name in parentheses may hold blanks; the fields after it are plain.
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  printf '%s\n' "${20}"
}

# Writes the record of the app about to start as process $2 into folder $1, from this process's
# environment (the bus and the display it got).
write_app_state() {
  local file="$1/app.state" start
  start=$(process_start "$2") || return 1
  {
    printf 'pid=%s\n' "$2"
    printf 'start=%s\n' "$start"
    printf 'program=%s\n' "$3"
    printf 'bus=%s\n' "${DBUS_SESSION_BUS_ADDRESS:-}"
    printf 'display=%s\n' "${DISPLAY:-}"
    printf 'xauthority=%s\n' "${XAUTHORITY:-}"
  } >"$file.tmp"
  mv -f "$file.tmp" "$file"
}

# Reads the record in folder $1 into app_pid, app_program, app_bus, app_display and
# app_xauthority. Succeeds only when the process it names still runs; a record left by an app
# that is gone (or a damaged one) reads as no app.
read_app_state() {
  local file="$1/app.state" key value start=""
  app_pid="" app_program="" app_bus="" app_display="" app_xauthority=""
  [ -f "$file" ] || return 1
  while IFS='=' read -r key value; do
    case "$key" in
      pid) app_pid=$value ;;
      start) start=$value ;;
      program) app_program=$value ;;
      bus) app_bus=$value ;;
      display) app_display=$value ;;
      xauthority) app_xauthority=$value ;;
    esac
  done <"$file"
  case "$app_pid" in '' | *[!0-9]*) return 1 ;; esac
  [ -n "$start" ] && [ -n "$app_bus" ] || return 1
  [ "$(process_start "$app_pid" || true)" = "$start" ]
}

# Replaces this process with a command inside the running app's namespaces, on its bus and
# display.
exec_in_app() {
  local environment=(DBUS_SESSION_BUS_ADDRESS="$app_bus")
  [ -n "$app_display" ] && environment+=(DISPLAY="$app_display")
  [ -n "$app_xauthority" ] && environment+=(XAUTHORITY="$app_xauthority")
  exec nsenter -t "$app_pid" -U -n --preserve-credentials env "${environment[@]}" "$@"
}
