# Shared by the phone benchmarks: a profile of their own in a temporary
# folder, ombriscad started and stopped there, and the simulator paired.
# The script sets `app`, `sim` and a `fail` function before sourcing this.

[ -x "$app/ombriscad" ] || fail "no ombriscad in $app"
[ -x "$sim" ] || fail "$sim is not executable"
command -v python3 >/dev/null || fail "python3 is not installed"

work=$(mktemp -d)
pid=""
cleanup() {
  [ -z "$pid" ] || kill -TERM "$pid" 2>/dev/null || true
  [ -z "$pid" ] || wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export OMBRISCA_DATA_DIR="$work/data" OMBRISCA_HOME="$work/home" TMPDIR="$work" OMBRISCA_PORT_OFFSET=any
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$OMBRISCA_HOME"
log="$OMBRISCA_DATA_DIR/ombrisca.log"

# Starts ombriscad and waits for its pairing code (printed while no phone is
# paired, so only before pair_phone).
start() {
  : >"$work/out.txt"
  "$app/ombriscad" >"$work/out.txt" 2>&1 &
  pid=$!
  local tries=0
  until grep -q '^QR: ' "$work/out.txt" 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -le 300 ] || fail "ombriscad printed no pairing payload"
    kill -0 "$pid" 2>/dev/null || fail "ombriscad stopped: $(tail -5 "$work/out.txt")"
    sleep 0.1
  done
}
stop() {
  kill -TERM "$pid"
  wait "$pid" || fail "ombriscad did not stop cleanly"
  pid=""
}
# Pairs the simulator on loopback; its state goes to $work/phone.json.
pair_phone() {
  local payload
  payload=$(sed -n 's/^QR: //p' "$work/out.txt" | tail -1)
  payload=$(python3 -c 'import json,sys; p=json.loads(sys.argv[1]); p["ip"]="127.0.0.1"; print(json.dumps(p))' "$payload")
  "$sim" pair "$work/phone.json" "$payload" bench-phone >/dev/null || fail "pairing failed"
}
