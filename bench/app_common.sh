# Shared by the benches that run the real app (sourced, not run): its start in a private network
# namespace with only loopback, Xvfb and a D-Bus session, and the processes it makes.

# Runs the calling script again inside that setting, on a screen of $1 (WxH), with the argument
# "inner"; returns only there.
run_in_private_display() {
  local screen=$1
  shift
  if [ "${1:-}" != inner ]; then
    exec unshare --net --map-root-user xvfb-run -a -s "-screen 0 ${screen}x24" \
      dbus-run-session -- "$0" inner
  fi
  ip link set lo up
}

# A process and all its descendants.
tree() {
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2 } END {
      keep[root] = 1; changed = 1
      while (changed) { changed = 0
        for (p in parent) if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; changed = 1 } }
      for (p in keep) print p }'
}

# The proportional set size of the given processes together, in KiB.
pss_kib() {
  local p
  for p in "$@"; do cat "/proc/$p/smaps_rollup" 2>/dev/null; done | awk '/^Pss:/ { kb += $2 } END { print kb + 0 }'
}
