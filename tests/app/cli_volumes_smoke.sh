#!/usr/bin/env bash
# ombrisca-cli volumes, volume-set and at-risk on an indexed folder: the
# volume is listed as connected with its copies, a backup folder on its disk
# is created and stored without the drive root, edits that cannot hold are
# refused with a message and change nothing, and the at-risk count and list
# follow the backup flag; geotag gives one catalogued file a position and
# refuses what is not a file or not a place.
set -euo pipefail
cli="$(realpath "$1")"
source "$(dirname "${BASH_SOURCE[0]}")/smoke_lib.sh"
cli_profile cli_volumes

need_tools convert sqlite3 python3
q() { sqlite3 "$db" "$1"; }

# refused ARGS... -- MESSAGE: exits 1, one line on stderr holding MESSAGE,
# nothing on stdout.
refused() {
  local args=() rc=0
  while [ "$1" != -- ]; do args+=("$1"); shift; done
  "$cli" "${args[@]}" >"$work/out" 2>"$work/err" || rc=$?
  [ "$rc" = 1 ] || fail "${args[*]} exited with $rc: $(cat "$work/out" "$work/err")"
  [ "$(wc -l <"$work/err")" = 1 ] && grep -qF -- "$2" "$work/err" || fail "${args[*]} said: $(cat "$work/err")"
  [ ! -s "$work/out" ] || fail "${args[*]} printed: $(cat "$work/out")"
}

# Asking before there is a catalogue does not make one.
refused at-risk -- "no catalogue at"
[ ! -e "$db" ] || fail "at-risk created a catalogue"

photos="$work/photos"
make_photos "$photos" 4 top
make_photos "$photos/sub" 2 sub
"$cli" index "$photos" --label Foto >/dev/null || fail "index exited with $?"
id="$(q "SELECT id FROM volumes WHERE scan_from = '$photos'")"

# --- 1. volumes ---
out="$("$cli" volumes)" || fail "volumes exited with $?"
[ "$(printf '%s\n' "$out" | wc -l)" = 1 ] || fail "volumes: $out"
expect "$out" id="$id" label=Foto type=0 is_backup=False backup_path=None scan_from="$photos" ignored=False \
  connected=True mount_point=/ copies=6

# --- 2. at-risk: nothing is on a backup volume yet ---
out="$("$cli" at-risk)" || fail "at-risk exited with $?"
[ "$out" = '{"count":6}' ] || fail "at-risk: $out"
"$cli" at-risk --list >"$work/list" || fail "at-risk --list exited with $?"
[ "$(head -1 "$work/list")" = '{"count":6}' ] || fail "at-risk --list head: $(head -1 "$work/list")"
[ "$(wc -l <"$work/list")" = 7 ] || fail "at-risk --list lines: $(cat "$work/list")"
python3 - "$work/list" "$(q "SELECT GROUP_CONCAT(hash) FROM files")" <<'EOF' || fail "at-risk entries: $(cat "$work/list")"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1]).read().splitlines()[1:]]
assert sorted(l["hash"] for l in lines) == sorted(sys.argv[2].split(",")), lines
for l in lines:
    assert list(l) == ["hash", "name", "size", "created_at", "path", "copies", "has_vol_copy"], l
    assert l["copies"] == 1 and l["has_vol_copy"] is True and l["path"].endswith(l["name"]), l
EOF

# --- 3. refused edits change nothing ---
before="$(q "SELECT * FROM volumes")"
refused volume-set 999 --label X -- "no volume with id 999"
refused volume-set "$id" --backup relative/backup -- "must be an absolute path"
# /proc is a filesystem of its own: another disk than the volume's.
refused volume-set "$id" --backup /proc/ombrisca-backup -- "is not on the disk of volume $id"
refused volume-set "$id" --ignored maybe -- "--ignored takes yes or no"
refused volume-set "$id" --label "   " -- "label must not be empty"
refused volume-set "$id" -- "usage: volume-set"
[ "$(q "SELECT * FROM volumes")" = "$before" ] || fail "a refused edit changed the volume: $(q 'SELECT * FROM volumes')"
[ ! -e "$work/relative" ] && [ ! -e relative/backup ] || fail "a refused edit made a folder"

# A volume whose folder is gone is not connected: no backup folder for it.
make_photos "$work/gone" 1 gone
"$cli" index "$work/gone" >/dev/null || fail "index of a second folder exited with $?"
gone_id="$(q "SELECT id FROM volumes WHERE scan_from = '$work/gone'")"
rm -r "$work/gone"
expect "$("$cli" volumes | sed -n 2p)" id="$gone_id" connected=False mount_point=None copies=1
refused volume-set "$gone_id" --backup "$work/gone-backup" -- "is not connected"
[ ! -e "$work/gone-backup" ] || fail "a backup folder was made for a volume not connected"

# --- 4. a backup folder on the volume's disk ---
out="$("$cli" volume-set "$id" --backup "$work/backups/../backup" --label " Archivio ")" \
  || fail "volume-set exited with $?"
expect "$out" id="$id" label=Archivio is_backup=True backup_path="$work/backup" connected=True copies=6
[ -d "$work/backup" ] || fail "the backup folder was not created"
# On the root filesystem the drive-less form of a folder is the folder itself.
[ "$(q "SELECT label, is_backup, backup_path, ignored FROM volumes WHERE id = $id")" = "Archivio|1|$work/backup|0" ] \
  || fail "volume row: $(q "SELECT * FROM volumes WHERE id = $id")"
# Its copies now make their files safe; the other volume's file stays at risk.
[ "$("$cli" at-risk)" = '{"count":1}' ] || fail "at-risk with a backup volume: $("$cli" at-risk)"
[ "$("$cli" at-risk --list | sed -n 2p | python3 -c 'import json,sys; print(json.load(sys.stdin)["name"])')" \
  = gone00000.jpg ] || fail "at-risk --list with a backup volume: $("$cli" at-risk --list)"

out="$("$cli" volume-set "$id" --ignored yes)" || fail "volume-set --ignored exited with $?"
expect "$out" ignored=True is_backup=True backup_path="$work/backup"
out="$("$cli" volume-set "$id" --no-backup --ignored no)" || fail "volume-set --no-backup exited with $?"
expect "$out" ignored=False is_backup=False backup_path=None
[ "$("$cli" at-risk)" = '{"count":7}' ] || fail "at-risk after --no-backup: $("$cli" at-risk)"

# geotag: only the position of the one file is written; the picture stays.
h="$(q "SELECT hash FROM files WHERE name = 'top00001.jpg'")"
before="$(sha256sum "$photos/top00001.jpg")"
out="$("$cli" geotag "$h" 45.4642035 9.1899820)" || fail "geotag exited with $?"
expect "$out" hash="$h" lat=45.4642035 lng=9.189982
[ "$(q "SELECT lat, lng FROM files WHERE hash = '$h'")" = "45.4642035|9.189982" ] \
  || fail "geotag wrote: $(q "SELECT lat, lng FROM files WHERE hash = '$h'")"
[ "$(q "SELECT COUNT(*) FROM files WHERE lat IS NOT NULL")" = 1 ] || fail "geotag placed other files too"
[ "$(sha256sum "$photos/top00001.jpg")" = "$before" ] || fail "geotag changed the picture"
refused geotag "$h" 91 9 -- "latitude -90..90"
refused geotag "$h" 45 abc -- "latitude -90..90"
refused geotag nothex 45 9 -- "not a content hash: nothex"
refused geotag 0123456789abcdef0123 45 9 -- "no file with content hash 0123456789abcdef0123"
refused geotag "$h" 45 -- "usage: geotag HASH LAT LNG"
[ "$(q "SELECT lat, lng FROM files WHERE hash = '$h'")" = "45.4642035|9.189982" ] || fail "a refused geotag wrote"

echo "1 passed, 0 failed"
