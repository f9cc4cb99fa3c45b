#!/usr/bin/env bash
# ombrisca-cli verify and ghosts on a photo folder and a second disk (an ext4
# image, loop-mounted; a second folder where mounting is not allowed): a copy
# on the disk damaged in the middle and at its head and a copy gone from it
# come back whole from the PC's good copies, the damaged file in the disk's
# Trash; a PC copy only the phone still has is handed back to it, the PC file
# in the Trash; with the disk unplugged its copies are neither damaged nor
# missing.
set -euo pipefail
cli="$(realpath "$1")"
source "$(dirname "${BASH_SOURCE[0]}")/smoke_lib.sh"
cli_profile cli_verify
need_tools sqlite3 python3 cmp mkfs.ext4
q() { sqlite3 "$db" "$1"; }

mounted=""
unmount_all() { if [ -n "$mounted" ]; then umount -l "$mounted" 2>/dev/null || true; fi; }
trap 'unmount_all; cleanup' EXIT

disk="$work/disk"
mkdir -p "$disk"
truncate -s 32M "$work/disk.img"
mkfs.ext4 -q -F "$work/disk.img"
if mount -o loop "$work/disk.img" "$disk" 2>/dev/null; then
  mounted="$disk"
  disk_trash="$disk/.Trash-$(id -u)/files"
else
  echo "NOTE: cannot loop-mount a disk image here; the disk is a folder"
  disk_trash="$OMBRISCA_HOME/.local/share/Trash/files"
fi

# Four photos of 300 kB on the PC; the first three on the disk as well.
photos="$work/photos"
python3 - "$photos" <<'PY'
import os, sys
os.makedirs(sys.argv[1], exist_ok=True)
for i in range(4):
    with open(os.path.join(sys.argv[1], "p%d.jpg" % i), "wb") as f:
        f.write(bytes([0xFF, 0xD8]) + os.urandom(300_000))
PY
mkdir -p "$disk/Foto"
cp "$photos"/p0.jpg "$photos"/p1.jpg "$photos"/p2.jpg "$disk/Foto/"
"$cli" index "$photos" --label Foto >/dev/null || fail "index of the photos exited with $?"
"$cli" index "$disk" --label Disco >/dev/null || fail "index of the disk exited with $?"
h3="$(q "SELECT hash FROM files WHERE name = 'p3.jpg'")"
# The phone still holds p3.
q "INSERT INTO copies (file_id, device_id, path, status) SELECT id, 'phone1', '/storage/emulated/0/DCIM/p3.jpg', 0 FROM files WHERE hash = '$h3'"

# Damage: p0 on the disk in the middle and at the head, p1 gone from the
# disk, p3 on the PC at its head.
printf 'XXXXXXXX' | dd of="$disk/Foto/p0.jpg" bs=1 seek=150000 conv=notrunc status=none
printf 'XXXXXXXX' | dd of="$disk/Foto/p0.jpg" bs=1 seek=2 conv=notrunc status=none
cp "$disk/Foto/p0.jpg" "$work/damaged_p0.jpg"
rm "$disk/Foto/p1.jpg"
printf 'XXXXXXXX' | dd of="$photos/p3.jpg" bs=1 seek=2 conv=notrunc status=none
sync

# --- 1. verify lists the three copies, touches nothing ---
"$cli" verify >"$work/items" 2>"$work/err" || fail "verify exited with $?: $(cat "$work/err")"
grep -q '^verify: 7/7$' "$work/err" || fail "no final progress line: $(cat "$work/err")"
python3 - "$work/items" <<'PY' || fail "items: $(cat "$work/items")"
import json, sys
items = {json.loads(l)["name"] + ":" + json.loads(l)["action"] + ":" + str(json.loads(l)["missing"]) for l in open(sys.argv[1])}
assert items == {"p0.jpg:repair:False", "p1.jpg:repair:True", "p3.jpg:reRequest:False"}, items
PY
cmp -s "$disk/Foto/p0.jpg" "$work/damaged_p0.jpg" || fail "verify without --apply changed a file"
[ "$("$cli" issues-list | wc -l)" = 3 ] || fail "issues: $("$cli" issues-list)"

# --- 2. --apply: the good bytes back, the damaged ones in the Trash ---
out="$("$cli" verify --apply 2>"$work/err" | tail -1)" || fail "verify --apply exited with $?: $(cat "$work/err")"
expect "$out" handled=3 fixable=3 lost=0
cmp -s "$photos/p0.jpg" "$disk/Foto/p0.jpg" || fail "p0.jpg on the disk is not the good copy"
cmp -s "$photos/p1.jpg" "$disk/Foto/p1.jpg" || fail "p1.jpg is not back on the disk"
cmp -s "$work/damaged_p0.jpg" "$disk_trash/p0.jpg" || fail "the damaged p0.jpg is not in the disk's Trash: $(ls -la "$disk_trash" 2>&1)"
[ -f "$OMBRISCA_HOME/.local/share/Trash/files/p3.jpg" ] || fail "the PC's p3.jpg is not in the Trash"
[ ! -e "$photos/p3.jpg" ] || fail "p3.jpg is still on the PC"
[ -z "$(find "$disk" "$photos" -name '*.ombrisca-repair')" ] || fail "a temporary file was left"
[ "$(q "SELECT status || ':' || path FROM copies c JOIN files f ON f.id = c.file_id WHERE f.hash = '$h3' AND device_id != 'phone1'")" = "2:" ] \
  || fail "p3's PC copy was not handed back: $(q "SELECT device_id, status, path FROM copies WHERE file_id = (SELECT id FROM files WHERE hash = '$h3')")"

# --- 3. checked again: nothing left, the stale issues go ---
"$cli" verify >"$work/items" 2>/dev/null || fail "the second verify exited with $?"
[ ! -s "$work/items" ] || fail "the second verify found: $(cat "$work/items")"
[ -z "$("$cli" issues-list)" ] || fail "stale issues stayed: $("$cli" issues-list)"

# --- 4. the disk unplugged: its copies keep their status ---
if [ -n "$mounted" ]; then
  before="$(q "SELECT GROUP_CONCAT(status) FROM copies WHERE path LIKE 'Foto/%'")"
  umount "$disk" && mounted=""
  "$cli" verify >"$work/items" 2>"$work/err" || fail "verify with the disk unplugged exited with $?"
  [ ! -s "$work/items" ] || fail "copies of the unplugged disk were reported: $(cat "$work/items")"
  "$cli" verify --apply >/dev/null 2>&1 || fail "verify --apply with the disk unplugged exited with $?"
  [ "$(q "SELECT GROUP_CONCAT(status) FROM copies WHERE path LIKE 'Foto/%'")" = "$before" ] || fail "the unplugged disk's copies changed"
fi

# --- 5. ghosts ---
q "INSERT INTO files (hash, name) VALUES ('aaaaaaaaaaaaaaaaaaaa', 'ghost.jpg')"
q "INSERT INTO copies (file_id, device_id, path, status) SELECT id, 'phone1', '', 2 FROM files WHERE name = 'ghost.jpg'"
out="$("$cli" ghosts)" || fail "ghosts exited with $?"
expect "$out" name=ghost.jpg hash=aaaaaaaaaaaaaaaaaaaa
out="$("$cli" ghosts --remove | tail -1)" || fail "ghosts --remove exited with $?"
expect "$out" removed=1
[ "$(q "SELECT COUNT(*) FROM files WHERE name = 'ghost.jpg'")" = 0 ] || fail "the ghost is still there"
[ "$(q "SELECT COUNT(*) FROM files")" = 4 ] || fail "ghosts --remove took real files"
rc=0; "$cli" verify --bad >/dev/null 2>&1 || rc=$?
[ "$rc" = 2 ] || fail "verify --bad exited with $rc"
echo "cli_verify_smoke: ok"
