#!/usr/bin/env bash
# End to end: ombriscad starts the folder watcher without its live half (it
# shows no pins): a photo with a position copied into Pictures adds no pin,
# writes nothing to the catalogue, and the daemon goes on serving. The window's
# side (the pin appears on the map) is tested with the window itself.
set -euo pipefail
bin="$1"
work="$(mktemp -d)"
source "$(dirname "${BASH_SOURCE[0]}")/smoke_lib.sh"
export OMBRISCA_DATA_DIR="$work/data" OMBRISCA_HOME="$work/home"
unset DISPLAY WAYLAND_DISPLAY
log="$OMBRISCA_DATA_DIR/ombrisca.log"
command -v exiftool >/dev/null && command -v convert >/dev/null || { echo "SKIP: exiftool or convert missing"; exit 77; }

convert -size 64x48 xc:"rgb(40,120,80)" "$work/photo.jpg"
exiftool -q -overwrite_original -GPSLatitude=41.9 -GPSLatitudeRef=N -GPSLongitude=12.5 -GPSLongitudeRef=E \
  "$work/photo.jpg"

"$bin/ombriscad" >"$work/out.txt" &
pid=$!
wait_for_log "— PRONTO"
wait_for_log "FileWatcher avviato"
# The first scan of the standard folders ends before the photo comes.
wait_for_log "Avvio scan startup" 20
sleep 2
mkdir -p "$OMBRISCA_HOME/Pictures"
cp "$work/photo.jpg" "$OMBRISCA_HOME/Pictures/roma.jpg"
sleep 2
if grep -q "Nuovo pin aggiunto" "$log"; then fail "a live pin in the program without pins"; fi
kill -0 "$pid" || fail "ombriscad ended"
files=$(python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT COUNT(*) FROM files").fetchone()[0])' \
  "$OMBRISCA_DATA_DIR/ombrisca.db")
[ "$files" -eq 0 ] || fail "the copied photo reached the catalogue without a scan ($files files)"

kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
pid=""
[ "$rc" -eq 0 ] || fail "ombriscad exited with $rc after SIGTERM"
echo "watcher smoke ok"
