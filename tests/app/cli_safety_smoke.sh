#!/usr/bin/env bash
# ombrisca-cli make-safe and delete on two indexed folders, one of them a
# backup volume: a file lying anywhere on the backup volume is recorded
# there, the others are copied whole into its backup folder beside a file of
# other content that keeps its name; a second run finds nothing to do; delete
# removes a file's copies and its entry, and --everywhere leaves the deletion
# for the phone and the other backups.
set -euo pipefail
cli="$(realpath "$1")"
source "$(dirname "${BASH_SOURCE[0]}")/smoke_lib.sh"
cli_profile cli_safety
need_tools convert sqlite3 python3 cmp
q() { sqlite3 "$db" "$1"; }

photos="$work/photos" disk="$work/disk"
make_photos "$photos" 5 p
mkdir -p "$disk/Backup"
"$cli" index "$photos" --label Foto >/dev/null || fail "index of the photos exited with $?"
"$cli" index "$disk" --label Disco >/dev/null || fail "index of the disk exited with $?"
disk_id="$(q "SELECT id FROM volumes WHERE scan_from = '$disk'")"
"$cli" volume-set "$disk_id" --backup "$disk/Backup" >/dev/null || fail "volume-set exited with $?"
[ "$("$cli" at-risk)" = '{"count":5}' ] || fail "at-risk before: $("$cli" at-risk)"

# One photo already lies on the disk, not catalogued there; another name in
# the backup folder holds something else.
mkdir -p "$disk/elsewhere"
cp "$photos/p00000.jpg" "$disk/elsewhere/"
printf 'not a photo' >"$disk/Backup/p00001.jpg"

# --- 1. a dry run changes nothing ---
out="$("$cli" make-safe --dry-run)" || fail "make-safe --dry-run exited with $?"
expect "$out" candidates=5 phone_only=0
[ "$("$cli" at-risk)" = '{"count":5}' ] || fail "the dry run changed something: $("$cli" at-risk)"

# --- 2. make-safe ---
out="$("$cli" make-safe 2>"$work/err")" || fail "make-safe exited with $?: $(cat "$work/err")"
expect "$out" candidates=5 made_safe=5 found_on_backup=1 copied=4 removed=0 errors=0
[ "$("$cli" at-risk)" = '{"count":0}' ] || fail "at-risk after make-safe: $("$cli" at-risk)"
[ "$(q "SELECT COUNT(*) FROM copies WHERE volume_id = $disk_id AND path = 'elsewhere/p00000.jpg' AND status = 0")" = 1 ] \
  || fail "the copy found on the disk is not recorded: $(q "SELECT path, status FROM copies WHERE volume_id = $disk_id")"
for i in 2 3 4; do
  cmp -s "$photos/p0000$i.jpg" "$disk/Backup/p0000$i.jpg" || fail "p0000$i.jpg is not whole on the backup"
done
[ "$(cat "$disk/Backup/p00001.jpg")" = "not a photo" ] || fail "the file of other content was replaced"
cmp -s "$photos/p00001.jpg" "$disk/Backup/p00001 (1).jpg" || fail "p00001.jpg did not arrive beside the stranger"
[ "$(q "SELECT COUNT(*) FROM copies WHERE volume_id = $disk_id AND path = 'Backup/p00001.jpg'")" = 0 ] \
  || fail "the stranger was recorded as a copy"
[ -z "$(find "$disk" -name '*.ombrisca-part')" ] || fail "a temporary file was left: $(find "$disk" -name '*.ombrisca-part')"

out="$("$cli" make-safe)" || fail "a second make-safe exited with $?"
expect "$out" candidates=0 phone_only=0

# --- 3. delete ---
h2="$(q "SELECT hash FROM files WHERE name = 'p00002.jpg'")"
h3="$(q "SELECT hash FROM files WHERE name = 'p00003.jpg'")"
rc=0; "$cli" delete nothex >/dev/null 2>"$work/err" || rc=$?
[ "$rc" = 1 ] && grep -q "not a content hash: nothex" "$work/err" || fail "delete nothex: $rc $(cat "$work/err")"
out="$("$cli" delete "$h2")" || fail "delete exited with $?"
expect "$out" files=1 removed_from_disk=2 kept_different=0 pending_recorded=0
[ ! -e "$photos/p00002.jpg" ] && [ ! -e "$disk/Backup/p00002.jpg" ] || fail "a copy of the deleted file is still there"
[ "$(q "SELECT COUNT(*) FROM files WHERE hash = '$h2'")" = 0 ] || fail "the deleted file is still catalogued"
# A file that took the place of a catalogued copy is never deleted.
printf 'replaced' >"$photos/p00003.jpg"
out="$("$cli" delete --everywhere "$h3")" || fail "delete --everywhere exited with $?"
expect "$out" files=1 removed_from_disk=1 kept_different=1 pending_recorded=1
[ "$(cat "$photos/p00003.jpg")" = replaced ] || fail "the file at the deleted copy's path was lost"
[ "$(q "SELECT COUNT(*) FROM pending_deletions WHERE hash = '$h3'")" = 1 ] || fail "no pending deletion recorded"
[ "$(q 'PRAGMA integrity_check')" = ok ] || fail "integrity check: $(q 'PRAGMA integrity_check')"

echo "1 passed, 0 failed"
