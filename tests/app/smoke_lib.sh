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

# For the command-line scripts: a work folder on the root filesystem (a
# volume without a disk serial is found only there: any other mount could be
# a different disk by now); exits 77 when there is none. Prints its path.
root_fs_workdir() { # root_fs_workdir PREFIX
  local base
  for base in "${TMPDIR:-/tmp}" "$PWD"; do
    if [ "$(df -P "$base" | awk 'NR == 2 { print $6 }')" = / ]; then mktemp -d "$base/$1.XXXXXX"; return 0; fi
  done
  echo "SKIP: neither ${TMPDIR:-/tmp} nor $PWD is on the root filesystem" >&2
  exit 77
}

# For the command-line scripts: the program's data and home folders in a new
# work folder on the root filesystem; sets work, db and log.
cli_profile() { # cli_profile PREFIX
  work="$(root_fs_workdir "$1")" || exit 77
  export OMBRISCA_DATA_DIR="$work/data" OMBRISCA_HOME="$work/home" TMPDIR="$work/tmp"
  mkdir -p "$OMBRISCA_HOME" "$TMPDIR"
  db="$OMBRISCA_DATA_DIR/ombrisca.db"
  log="$OMBRISCA_DATA_DIR/ombrisca.log"
}

# need_tools TOOL...: fails naming the first one missing.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || fail "$tool is needed (convert: imagemagick)"
  done
}

# make_photos DIR COUNT PREFIX: one tiny JPEG ($work/seed.jpg, made on first
# use) copied under many names with a unique tail each: readers stop at the
# end-of-image marker, the hash sees the whole file.
make_photos() {
  [ -f "$work/seed.jpg" ] || convert -size 8x8 xc:red "$work/seed.jpg"
  python3 - "$work/seed.jpg" "$@" <<'PY'
import os, sys
seed, folder, count, prefix = open(sys.argv[1], "rb").read(), sys.argv[2], int(sys.argv[3]), sys.argv[4]
os.makedirs(folder, exist_ok=True)
for i in range(count):
    with open(os.path.join(folder, "%s%05d.jpg" % (prefix, i)), "wb") as f:
        f.write(seed + ("%s/%s/%d" % (folder, prefix, i)).encode())
PY
}

# expect JSON_LINE KEY=VALUE...: values compared as Python prints them.
expect() {
  python3 - "$@" <<'PY' || fail "JSON $1"
import json, sys
got = json.loads(sys.argv[1])
for pair in sys.argv[2:]:
    key, want = pair.split("=", 1)
    assert str(got.get(key)) == want, (key, got.get(key), want)
PY
}
