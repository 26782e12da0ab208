#!/usr/bin/env bash
# Idle cost of the real app under Xvfb, started as scripts/run.sh starts it (private network
# namespace, Xvfb, D-Bus session), beside WebKit's MiniBrowser showing the same page from a loopback
# server, runs alternating: time until the screen shows drawn content, the PSS of every process of
# each, and the CPU share of one core over 10 s (the threads' run time from schedstat), each
# program unfocused (no window has the input focus; measured once it has settled after start-up,
# SETTLE seconds after the focus went, 30 by default) and then focused, and the app with its main
# window closed (hidden; measured once it has settled after the close, SETTLE seconds after it).
# Both windows have the same size: the screen is the size of the app's main window (440 x 600),
# and MiniBrowser's window, which takes 1024 x 768 whatever --geometry or --full-screen ask when no
# window manager is there, is made 440 x 600 through x11_probe as soon as it maps. Each window's
# size is checked once the program has settled and printed; a run whose sizes differ stops.
# Build first (scripts/build.sh).
# One command:
#   ROUNDS=3 bench/idle_app.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
rounds=${ROUNDS:-3}
. bench/app_common.sh
run_in_private_display 440x600 "$@"
app=$PWD/$build/apps/desktop/src-shell/vexaro
probe=$PWD/$build/bench/x11_probe
mini=/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser
tmp=$(mktemp -d)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
settle=${SETTLE:-30}

threads_ns() {  # "tid nanoseconds-on-a-CPU" for every thread of the tree
  local p t
  for p in $(tree "$1"); do
    for t in /proc/"$p"/task/*; do
      [ -r "$t/schedstat" ] && echo "${t##*/} $(cut -d' ' -f1 "$t/schedstat")"
    done
  done
}
pss_mib() { awk -v kb="$(pss_kib $(tree "$1"))" 'BEGIN { printf "%.1f", kb / 1024 }'; }
cpu_percent() {  # share of one core over $2 seconds: each thread's run time since the first look
  local before
  before=$(threads_ns "$1"); sleep "$2"
  threads_ns "$1" | awk -v s="$2" -v before="$before" '
    BEGIN { n = split(before, lines, "\n"); for (i = 1; i <= n; i++) { split(lines[i], f, " "); was[f[1]] = f[2] } }
    { ns += $2 - ($1 in was ? was[$1] : 0) }
    END { printf "%.3f", 100 * ns / 1e9 / s }'
}
monotonic_ns() { python3 -c 'import time; print(time.monotonic_ns())'; }

python3 -m http.server --bind 127.0.0.1 8765 --directory apps/desktop/dist >/dev/null 2>&1 &
server=$!

# The topmost window's size, which must be the app's main window's.
window_size() {
  local size
  size=$("$probe" size-top -)
  if [ "$size" != 440x600 ]; then
    echo "$1's window is $size, not 440x600" >&2
    exit 1
  fi
  echo "$size"
}

# Measures one running program: unfocused, then focused; its window's size once it has settled.
idle() {
  "$probe" unfocus - || { echo "the input focus could not be taken away" >&2; exit 1; }
  sleep "$settle"
  size=$(window_size "$2")
  unfocused=$(cpu_percent "$1" 10)
  "$probe" focus-top -
  sleep 1
  focused=$(cpu_percent "$1" 10)
}

echo "reference: WebKitGTK 4.1's MiniBrowser in a window made 440x600 on the same 440x600 screen, the same built page from python3's http.server on loopback; CPU in % of one core over 10 s (the threads' own run time; a thread that ends meanwhile is left out), unfocused from ${settle} s after the focus went (SETTLE=), as both settle after start-up"
printf '%-6s %-12s %-8s %10s %9s %14s %12s %11s\n' round program window paint_ms pss_MiB idle_unfocused idle_focused idle_hidden
for round in $(seq "$rounds"); do
  export APPDATA=$tmp/$round/appdata LOCALAPPDATA=$tmp/$round/local XDG_CONFIG_HOME=$tmp/$round/config
  start=$(monotonic_ns)
  "$app" >"$tmp/app.log" 2>&1 &
  pid=$!
  paint=$("$probe" paint "$start")
  sleep 3
  pss=$(pss_mib "$pid")
  idle "$pid" vexaro
  "$probe" close Vexaro
  sleep "$settle"
  hidden=$(cpu_percent "$pid" 10)
  kill "$pid"; wait "$pid" 2>/dev/null || true
  printf '%-6s %-12s %-8s %10s %9s %14s %12s %11s\n' "$round" vexaro "$size" "$paint" "$pss" "$unfocused" "$focused" "$hidden"

  start=$(monotonic_ns)
  # --full-screen asks MiniBrowser to hide its toolbar, whose icons and address text would count as
  # drawn content long before the page shows; with no window manager it leaves the window's size
  # alone, which the probe sets.
  "$mini" --full-screen "http://127.0.0.1:8765/index.html" >"$tmp/mini.log" 2>&1 &
  pid=$!
  # Made the app's size as soon as it maps, while the paint probe watches the screen.
  "$probe" resize-top 440x600 >"$tmp/resized" &
  resizer=$!
  paint=$("$probe" paint "$start")
  wait "$resizer" || { echo "MiniBrowser's window could not be made 440x600 (it is $(cat "$tmp/resized"))" >&2; exit 1; }
  sleep 3
  pss=$(pss_mib "$pid")
  idle "$pid" MiniBrowser
  kill "$pid"; wait "$pid" 2>/dev/null || true
  printf '%-6s %-12s %-8s %10s %9s %14s %12s %11s\n' "$round" MiniBrowser "$size" "$paint" "$pss" "$unfocused" "$focused" -
done
