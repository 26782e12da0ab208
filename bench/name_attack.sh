#!/usr/bin/env bash
# The name attack against the real app, started as scripts/run.sh starts it (private network
# namespace with only loopback, Xvfb, D-Bus session): once the page has turned the phone link on, a
# phone on 127.0.0.1 says Hello with a name of NAME_BYTES (default 4 MiB) and asks to pair REQUESTS
# times (default 50). Prints the PSS of the app's own process and of the page's web process before
# the attack, the highest seen during it and 5 s after it. Build first (scripts/build.sh; the
# attacking phone is build/bench/pairing_attack).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
rounds=${ROUNDS:-1}
name_bytes=${NAME_BYTES:-4194304}
requests=${REQUESTS:-50}
. bench/app_common.sh
run_in_private_display 1280x800 "$@"
app=$PWD/$build/apps/desktop/src-shell/vexaro
attack=$PWD/$build/bench/pairing_attack
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

web_pids() {
  local p
  for p in $(tree "$1"); do
    case "$(cat "/proc/$p/comm" 2>/dev/null)" in WebKitWebProces*) echo "$p" ;; esac
  done
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

printf '%-6s %-5s %11s %11s %11s\n' round proc before_MiB peak_MiB after_MiB
for round in $(seq "$rounds"); do
  export APPDATA=$tmp/$round/appdata LOCALAPPDATA=$tmp/$round/local XDG_CONFIG_HOME=$tmp/$round/config
  "$app" >"$tmp/app.log" 2>&1 &
  pid=$!
  for _ in $(seq 600); do
    ss -Huln 2>/dev/null | grep -q ':47820 ' && break
    sleep 0.1
  done
  ss -Huln | grep -q ':47820 ' || { echo "the phone link did not start" >&2; kill "$pid"; exit 1; }
  sleep 3
  app_before=$(pss_kib "$pid")
  web_before=$(pss_kib $(web_pids "$pid"))
  app_peak=$app_before web_peak=$web_before
  "$attack" names 47820 "$name_bytes" "$requests" >"$tmp/attack.log" 2>&1 &
  attacker=$!
  while kill -0 "$attacker" 2>/dev/null; do
    a=$(pss_kib "$pid"); w=$(pss_kib $(web_pids "$pid"))
    [ "$a" -gt "$app_peak" ] && app_peak=$a
    [ "$w" -gt "$web_peak" ] && web_peak=$w
    sleep 0.2
  done
  wait "$attacker" || true
  for _ in $(seq 25); do
    a=$(pss_kib "$pid"); w=$(pss_kib $(web_pids "$pid"))
    [ "$a" -gt "$app_peak" ] && app_peak=$a
    [ "$w" -gt "$web_peak" ] && web_peak=$w
    sleep 0.2
  done
  app_after=$(pss_kib "$pid")
  web_after=$(pss_kib $(web_pids "$pid"))
  kill "$pid"; wait "$pid" 2>/dev/null || true
  printf '%-6s %-5s %11s %11s %11s\n' "$round" app "$(mib "$app_before")" "$(mib "$app_peak")" "$(mib "$app_after")"
  printf '%-6s %-5s %11s %11s %11s\n' "$round" page "$(mib "$web_before")" "$(mib "$web_peak")" "$(mib "$web_after")"
  sed 's/^/  attacker: /' "$tmp/attack.log"
done
