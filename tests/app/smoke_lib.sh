# Shared by the end-to-end scripts: a process started in the background is
# killed on exit with its work folder, and failures show the program's log.
# The script sets `log` (the log file) and `work` before using these.

# Servers on free ports: runs side by side must not collide.
export OMBRISCA_PORT_OFFSET=any

pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; [ -f "$log" ] && tail -60 "$log" | sed 's/^/  log: /'; exit 1; }

# Waits up to `seconds` (default 15) for a line matching `pattern` in the log.
wait_for_log() {
  local pattern="$1" tries=0 limit=$((${2:-15} * 10))
  until grep -q -- "$pattern" "$log" 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -le "$limit" ] || fail "no '$pattern' in the log after ${2:-15} s"
    sleep 0.1
  done
}
