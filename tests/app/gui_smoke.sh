#!/usr/bin/env bash
# End to end, on the display the tests run on: ombrisca starts, reaches the
# tray step (after which its window refuses to close and only hides), and
# still ends cleanly on SIGTERM; started with --minimized it waits about
# 3 seconds before preparing the window. Skips (77) without a display.
set -euo pipefail
bin="$1"
[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || { echo "no display: skipped"; exit 77; }
work="$(mktemp -d)"
source "$(dirname "${BASH_SOURCE[0]}")/smoke_lib.sh"
export OMBRISCA_DATA_DIR="$work/data" OMBRISCA_HOME="$work/home"
log="$OMBRISCA_DATA_DIR/ombrisca.log"
mkdir -p "$OMBRISCA_DATA_DIR"
# Accepted before: the agreement would wait for a click.
echo "2026-01-01T10:00:00" >"$OMBRISCA_DATA_DIR/eula_accepted.flag"

stop() {
  kill -TERM "$pid"
  local rc=0 tries=0
  while kill -0 "$pid" 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -le 100 ] || fail "ombrisca still running 10 s after SIGTERM"
    sleep 0.1
  done
  wait "$pid" || rc=$?
  pid=""
  [ "$rc" -eq 0 ] || fail "ombrisca exited with $rc after SIGTERM"
}

"$bin/ombrisca" &
pid=$!
wait_for_log "— PRONTO" 20
stop
grep -q "\[App\] ombrisca terminato" "$log" || fail "no end line"

rm -f "$log"
start=$(date +%s.%N)
"$bin/ombrisca" --minimized &
pid=$!
wait_for_log "\[VERSIONE\]"
ready=$(date +%s.%N)
stop
delay=$(awk -v a="$start" -v b="$ready" 'BEGIN { printf "%.2f", b - a }')
echo "--minimized: start-up sequence began after ${delay}s"
awk -v d="$delay" 'BEGIN { exit !(d >= 2.9) }' || fail "--minimized began after ${delay}s, not about 3 s"
# A first run: two placed photos in Pictures and an empty catalogue. With no
# user action the standard folders are catalogued and the pins reloaded.
rm -f "$log"
mkdir -p "$work/home/Pictures"
for i in 1 2; do
  convert -size 64x48 xc:"rgb($((i * 90)),120,80)" "$work/home/Pictures/p$i.jpg"
done
exiftool -q -overwrite_original -GPSLatitude=41.9 -GPSLatitudeRef=N -GPSLongitude=12.5 -GPSLongitudeRef=E \
  "$work/home/Pictures/p1.jpg"
exiftool -q -overwrite_original -GPSLatitude=45.4 -GPSLatitudeRef=N -GPSLongitude=9.2 -GPSLongitudeRef=E \
  "$work/home/Pictures/p2.jpg"
"$bin/ombrisca" &
pid=$!
wait_for_log "Refresh pins: 2 pin GPS" 40
stop
echo "first run: the standard folders' pins shown with no user action"

# The map: the catalogue of the first run, a map key and a tile server of
# our own. Start-up creates the browser, the page loads, the pins are sent to
# it, and the page asks the tile server for its tiles.
rm -f "$log"
python3 "$(dirname "${BASH_SOURCE[0]}")/tile_server.py" "$work/tileport" --log "$work/tiles.log" &
tiles=$!
trap 'kill "$tiles" 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -s "$work/tileport" ] && break; sleep 0.1; done
port="$(cat "$work/tileport")"
python3 - "$OMBRISCA_DATA_DIR/ombrisca.db" "http://127.0.0.1:$port" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.executemany("INSERT OR REPLACE INTO settings (device_id, key, value) VALUES ('local', ?, ?)",
               [("map_service_key", "0123456789abcdef0123456789abcdef"), ("map_tile_base_url", sys.argv[2])])
db.commit()
PY
"$bin/ombrisca" &
pid=$!
wait_for_log "\[MAP\] onPageFinished" 40
wait_for_log "Refresh pins: 2 pin GPS" 20
for _ in $(seq 100); do grep -q "apiKey=0123456789abcdef0123456789abcdef" "$work/tiles.log" 2>/dev/null && break; sleep 0.1; done
grep -q "^/v1/tile/osm-bright/[0-9]*/[0-9]*/[0-9]*.png?apiKey=0123456789abcdef0123456789abcdef$" "$work/tiles.log" \
  || fail "the page asked the tile server for no tile"
stop
echo "map: page loaded, pins sent, $(wc -l <"$work/tiles.log") tiles asked"

echo "gui smoke ok"
