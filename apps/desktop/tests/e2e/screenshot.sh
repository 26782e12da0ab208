#!/usr/bin/env bash
# scripts/screenshot.sh beside scripts/run.sh's app on run.sh's own Xvfb (no display given). With
# no app running (no record, or the record of an app that is gone) it ends with 1, says so in one
# line and saves nothing. With the app up it saves a PNG of the whole screen that shows the app's
# window, under the name given even when the name holds % or $ and the file is there already, and
# ends with 0. Ctrl-C then quits the app.
#   screenshot.sh <path to vexaro> <path to scripts/run.sh>
set -eu
unset DISPLAY
. "$(dirname "$2")/app_state.sh"
program=$1
run=$2
screenshot="$(dirname "$run")/screenshot.sh"

. "$(dirname "$0")/run_fixture.sh"
export VEXARO_APP="$program"
workspace="$APPDATA/app.vexaro.desktop/workspace.json"
outputs=("$dir/run.out" "$dir/shot.out")
run_pid=

cleanup() {
  if [ -n "$run_pid" ]; then
    # run.sh passes the signal on to its app, or ends its setup when the app is not up yet.
    kill -TERM -- "-$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

# The size of PNG $1 and how many colours its pixels have (scrot writes 8-bit RGB or RGBA).
png_facts() {
  python3 - "$1" <<'EOF'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
at, idat = 8, b""
while at < len(data):
    n, kind = struct.unpack(">I4s", data[at:at + 8])
    body = data[at + 8:at + 8 + n]
    if kind == b"IHDR":
        width, height, depth, colour = struct.unpack(">IIBB", body[:10])
    elif kind == b"IDAT":
        idat += body
    at += 12 + n
assert depth == 8 and colour in (2, 6), f"depth {depth}, colour type {colour}"
step = 3 if colour == 2 else 4
raw, stride = zlib.decompress(idat), width * step
rows, prior = [], bytearray(stride)
for y in range(height):
    kind, row = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = row[i - step] if i >= step else 0
        b, c = prior[i], prior[i - step] if i >= step else 0
        if kind == 1: row[i] = (row[i] + a) & 255
        elif kind == 2: row[i] = (row[i] + b) & 255
        elif kind == 3: row[i] = (row[i] + (a + b) // 2) & 255
        elif kind == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            row[i] = (row[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    rows.append(bytes(row))
    prior = row
colours = {row[i:i + 3] for row in rows for i in range(0, stride, step)}
print(width, height, len(colours))
EOF
}

shot="$dir/pantalla %d \$w.png"

# No app: nothing recorded, then the record of an app that is gone (this shell's id with another
# start time).
mkdir -m 700 "$state_dir"
for record in none stale; do
  if [ "$record" = stale ]; then
    printf 'pid=%s\nstart=1\nprogram=%s\nbus=unix:path=%s/none\ndisplay=:1\n' "$$" "$program" "$dir" \
      >"$state_dir/app.state"
  fi
  status=0
  "$screenshot" "$shot" >"$dir/shot.out" 2>&1 || status=$?
  [ "$status" -eq 1 ] || fail "with no app ($record), screenshot.sh ended with $status"
  [ "$(cat "$dir/shot.out")" = \
    "screenshot: no Vexaro app is running; start it with scripts/run.sh and run this again" ] ||
    fail "with no app ($record), screenshot.sh did not say so in one line"
  [ ! -e "$shot" ] || fail "with no app ($record), screenshot.sh saved a file"
done

running() { kill -0 "$run_pid" 2>/dev/null; }
up() {
  running || fail "run.sh ended before its app was up"
  # The page turned the phone link on through the app's loop: the start is over.
  [ -f "$workspace" ] && grep -Eq '"remote"[[:space:]]*:[[:space:]]*true' "$workspace"
}
# A picture of the screen (xvfb-run's 1280x1024) with the window drawn: a black screen has one
# colour, the page's text many. Each try saves over the file of the one before.
window_shown() {
  "$screenshot" "$shot" >"$dir/shot.out" 2>&1 || fail "screenshot.sh ended with $? while the app runs"
  grep -qx "screenshot: display :[0-9]* saved in $shot" "$dir/shot.out" ||
    fail "screenshot.sh did not say where it saved the picture"
  read -r width height colours < <(png_facts "$shot") || fail "the saved file is not a PNG of 8-bit colour"
  [ "$width $height" = "1280 1024" ] || fail "the picture is ${width}x$height, not the screen's 1280x1024"
  [ "$colours" -ge 16 ]
}

# Its own process group, as a terminal's foreground job has.
set -m
"$run" >"$dir/run.out" 2>&1 &
run_pid=$!
set +m
wait_for "the app is up" up
wait_for "a screenshot shows the app's window" window_shown
window_shown || fail "a second screenshot over the first does not show the window"
others=$(find "$dir" -maxdepth 1 -name '*.png' ! -name "$(basename "$shot")")
[ -z "$others" ] || fail "screenshot.sh saved under other names: $others"

kill -INT -- "-$run_pid"
wait_for "run.sh ends after Ctrl-C" eval '! running'
wait "$run_pid" || fail "run.sh ended with $? after Ctrl-C"
run_pid=
echo "screenshot: 1 with no app, a PNG of the app's window over the same file while it runs"
