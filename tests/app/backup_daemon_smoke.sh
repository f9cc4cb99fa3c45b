#!/usr/bin/env bash
# ombriscad backs up a known backup disk by itself: with the daemon running
# on a session bus of its own, a loop-mounted ext4 image that was made a
# backup volume earlier is mounted again at another point; the drive watcher
# recognises it, the countdown runs, the backup copies every file whole, and
# the Documents folder is mirrored beside it, and the
# desktop notification that the disk can be unplugged is sent; a disk never
# seen before is left alone. Skips (77) where loop mounts are not permitted.
set -euo pipefail
bin="$(realpath "$1")"
cli="$bin/ombrisca-cli"
work="$(mktemp -d)"
source "$(dirname "${BASH_SOURCE[0]}")/smoke_lib.sh"
export OMBRISCA_DATA_DIR="$work/data" OMBRISCA_HOME="$work/home" TMPDIR="$work"
unset DISPLAY WAYLAND_DISPLAY
log="$OMBRISCA_DATA_DIR/ombrisca.log"
db="$OMBRISCA_DATA_DIR/ombrisca.db"
for tool in mkfs.ext4 mount umount sqlite3 cmp dbus-daemon dbus-monitor; do
  command -v "$tool" >/dev/null || fail "$tool is needed (e2fsprogs, mount, sqlite3, dbus)"
done
q() { sqlite3 "$db" "$1"; }

mounts=() bus_pid="" monitor_pid=""
finish() {
  [ -z "$monitor_pid" ] || kill "$monitor_pid" 2>/dev/null || true
  [ -z "$bus_pid" ] || kill "$bus_pid" 2>/dev/null || true
  for m in "${mounts[@]}"; do umount -l "$m" 2>/dev/null || true; done
  cleanup
}
trap finish EXIT
mount_image() {
  mkdir -p "$2"
  mount -o loop "$1" "$2" 2>"$work/mount.err" \
    || { echo "SKIP: cannot loop-mount a disk image here: $(head -1 "$work/mount.err")"; exit 77; }
  mounts+=("$2")
}

photos="$work/photos"
make_photos "$photos" 30 p
# The mirror's default folder.
mkdir -p "$OMBRISCA_HOME/Documents/sub" "$OMBRISCA_HOME/Documents/empty"
printf 'report' >"$OMBRISCA_HOME/Documents/report.docx"
printf 'notes' >"$OMBRISCA_HOME/Documents/sub/notes.txt"
"$cli" index "$photos" >/dev/null

truncate -s 32M "$work/disk.img"
mkfs.ext4 -q -F "$work/disk.img"
mount_image "$work/disk.img" "$work/first"
disk_id="$("$cli" index "$work/first" --label Backup | python3 -c 'import json,sys; print(json.load(sys.stdin)["volume_id"])')"
"$cli" volume-set "$disk_id" --backup "$work/first/Backup" >/dev/null
# Scanned just now: the automatic start will not scan it again.
umount "$work/first"
mounts=()

# A session bus of our own, watched for the notification.
bus_address="$(dbus-daemon --session --fork --print-address=1 --print-pid=3 3>"$work/bus.pid")"
bus_pid="$(cat "$work/bus.pid")"
export DBUS_SESSION_BUS_ADDRESS="$bus_address"
dbus-monitor "interface='org.freedesktop.Notifications',member='Notify'" >"$work/notify.txt" 2>&1 &
monitor_pid=$!

"$bin/ombriscad" >"$work/out.txt" 2>&1 &
pid=$!
wait_for_log "Drive iniziali" 60

mount_image "$work/disk.img" "$work/second"
wait_for_log "Avvio backup su volume $disk_id" 60
wait_for_log "Backup completato: 30 copiati, 0 errori" 60
for f in "$photos"/*.jpg; do
  cmp -s "$f" "$work/second/Backup/Pictures/$(basename "$f")" || fail "$(basename "$f") is not whole on the disk"
done
[ "$(q "SELECT COUNT(*) FROM copies WHERE volume_id = $disk_id AND status = 0 AND path LIKE 'Backup/Pictures/%'")" = 30 ] \
  || fail "copies not recorded: $(q "SELECT path FROM copies WHERE volume_id = $disk_id")"
wait_for_log '\[Mirror\] OK "Documents" (codice 0)' 60
cmp -s "$OMBRISCA_HOME/Documents/sub/notes.txt" "$work/second/Backup/Documents/sub/notes.txt" \
  && [ -f "$work/second/Backup/Documents/report.docx" ] && [ -d "$work/second/Backup/Documents/empty" ] \
  || fail "the Documents folder was not mirrored: $(find "$work/second/Backup/Documents" 2>&1)"
tries=0
until grep -q "Backup completato — ora puoi scollegare il disco" "$work/notify.txt"; do
  tries=$((tries + 1)); [ "$tries" -le 50 ] || fail "no notification sent: $(tail -20 "$work/notify.txt")"; sleep 0.1
done
# A disk never seen before: without a window nobody is asked what it is
# for, so it is left alone and logged.
volumes_before="$(q "SELECT COUNT(*) FROM volumes")"
truncate -s 32M "$work/new.img"
mkfs.ext4 -q -F "$work/new.img"
mount_image "$work/new.img" "$work/new"
wait_for_log "\[Auto\] Nuovo disco $work/new .* lasciato da parte" 30
sleep 1 # what the answer would start has had its time
[ "$(q "SELECT COUNT(*) FROM volumes")" = "$volumes_before" ] \
  || fail "the new disk was registered: $(q "SELECT group_concat(label) FROM volumes")"
kill -TERM "$pid"; wait "$pid" || true; pid=""
echo "2 passed, 0 failed"
