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

# For the phone link's scripts: a profile of their own in `work`, no display.
phone_profile() {
  export OMBRISCA_DATA_DIR="$work/data" OMBRISCA_HOME="$work/home" TMPDIR="$work"
  unset DISPLAY WAYLAND_DISPLAY
  log="$OMBRISCA_DATA_DIR/ombrisca.log"
  mkdir -p "$OMBRISCA_HOME"
}

# The pairing payload ombriscad printed to `$work/out.txt`, its address
# turned into loopback (the payload names this machine's LAN address).
loopback_payload() {
  local tries=0 payload
  until grep -q '^QR: ' "$work/out.txt"; do
    tries=$((tries + 1)); [ "$tries" -le 50 ] || fail "no pairing payload printed"; sleep 0.1
  done
  payload=$(sed -n 's/^QR: //p' "$work/out.txt" | tail -1)
  python3 -c 'import json,sys; p=json.loads(sys.argv[1]); p["ip"]="127.0.0.1"; print(json.dumps(p))' "$payload"
}
