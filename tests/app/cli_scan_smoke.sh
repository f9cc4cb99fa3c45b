#!/usr/bin/env bash
# ombrisca-cli index and scan on a real folder: what gets catalogued and what
# is skipped, quick rescans that write nothing, a rename and a full scan, a
# process killed mid-scan that resumes without losing or doubling a file, and
# a missing folder refused.
set -euo pipefail
cli="$(realpath "$1")"
source "$(dirname "${BASH_SOURCE[0]}")/smoke_lib.sh"
cli_profile cli_scan

need_tools convert sqlite3 python3
q() { sqlite3 "$db" "$1"; }

# --- 1. index: media below the folder, not Downloads, dot-folders or text ---
photos="$work/photos"
make_photos "$photos" 5 top
make_photos "$photos/sub/deeper" 3 deep
make_photos "$photos/Downloads" 2 dl
make_photos "$photos/.hidden" 2 hid
printf 'notes\n' >"$photos/notes.txt"
out="$("$cli" index "$photos" --label Foto)" || fail "index exited with $?"
expect "$out" volume_id=1 handled=8 errors=0 files=8 copies=8
[ "$(q "SELECT label, scan_from FROM volumes")" = "Foto|$photos" ] || fail "volume row: $(q 'SELECT * FROM volumes')"
[ "$(q "SELECT COUNT(*) FROM copies WHERE status = 1 AND volume_id = 1 AND path NOT LIKE '/%'")" = 8 ] \
  || fail "copies rows: $(q 'SELECT path, status, volume_id FROM copies')"
[ "$(q "SELECT path FROM copies WHERE path LIKE '%deep00002%'")" = "sub/deeper/deep00002.jpg" ] \
  || fail "nested path: $(q 'SELECT path FROM copies')"
[ "$(q "SELECT COUNT(*) FROM copies WHERE path LIKE '%dl%' OR path LIKE '%hid%' OR path LIKE '%.txt'")" = 0 ] \
  || fail "skipped files catalogued: $(q 'SELECT path FROM copies')"

# --- 2. rescans ---
before="$(q "SELECT MAX(id) FROM copies")|$(q "SELECT MAX(id) FROM files")"
out="$("$cli" scan)" || fail "scan exited with $?"
expect "$out" volume_id=1 handled=8 files=8 copies=8
[ "$(q "SELECT MAX(id) FROM copies")|$(q "SELECT MAX(id) FROM files")" = "$before" ] || fail "a rescan wrote rows"

make_photos "$photos/new" 1 added
out="$("$cli" scan)" || fail "scan exited with $?"
expect "$out" handled=9 files=9 copies=9

mv "$photos/top00000.jpg" "$photos/renamed.jpg"
out="$("$cli" scan)" || fail "scan exited with $?"
expect "$out" files=9 copies=10
[ "$(q "SELECT COUNT(DISTINCT file_id) FROM copies WHERE path IN ('top00000.jpg', 'renamed.jpg')")" = 1 ] \
  || fail "renamed copy is not the same file: $(q 'SELECT file_id, path FROM copies')"

out="$("$cli" scan --full)" || fail "scan --full exited with $?"
expect "$out" files=9 copies=9
[ "$(q "SELECT COUNT(*) FROM copies WHERE path = 'top00000.jpg'")" = 0 ] || fail "old copy kept by the full scan"
[ "$(q "SELECT COUNT(*) FROM copies WHERE path = 'renamed.jpg'")" = 1 ] || fail "renamed copy lost by the full scan"

# --- 3. killed mid-scan, then resumed ---
big="$work/big"
total=3000
for part in 0 1 2; do make_photos "$big/part$part" $((total / 3)) "p$part-"; done
"$cli" index "$big" >"$work/first.out" 2>"$work/first.err" &
pid=$!
ckpt=""
until [ -n "$ckpt" ]; do
  ckpt="$(ls "$OMBRISCA_DATA_DIR"/ombrisca_scan_*.ckpt 2>/dev/null | head -1 || true)"
  kill -0 "$pid" 2>/dev/null || [ -n "$ckpt" ] \
    || fail "index finished before a checkpoint was seen; make the tree larger: $(cat "$work/first.out")"
done
kill -KILL "$pid"
{ wait "$pid"; } 2>/dev/null || true
pid=""
big_id="$(q "SELECT id FROM volumes WHERE scan_from = '$big'")"
[ "$(basename "$ckpt")" = "ombrisca_scan_$big_id.ckpt" ] || fail "checkpoint $ckpt for volume $big_id"
[ -f "$ckpt" ] || fail "index finished before it was killed; make the tree larger: $(cat "$work/first.out")"
partial="$(q "SELECT COUNT(DISTINCT file_id) FROM copies WHERE volume_id = $big_id")"
[ "$partial" -ge 500 ] && [ "$partial" -lt "$total" ] || fail "$partial files after the kill"
echo "killed with $partial of $total files catalogued"
q "SELECT id, file_id, path FROM copies WHERE volume_id = $big_id ORDER BY id" >"$work/kept"

out="$("$cli" index "$big")" || fail "second index exited with $?"
expect "$out" volume_id="$big_id" errors=0 files=$total copies=$total
# What the killed run committed is kept as it was, not written again.
q "SELECT id, file_id, path FROM copies WHERE volume_id = $big_id ORDER BY id LIMIT $(wc -l <"$work/kept")" \
  | cmp -s - "$work/kept" || fail "copies of the killed run were rewritten"
[ ! -e "$ckpt" ] || fail "checkpoint left after a finished run"
[ "$(q "SELECT COUNT(*), COUNT(DISTINCT path) FROM copies WHERE volume_id = $big_id")" = "$total|$total" ] \
  || fail "copies rows: $(q "SELECT COUNT(*), COUNT(DISTINCT path) FROM copies WHERE volume_id = $big_id")"
[ "$(q "SELECT COUNT(*) FROM files")" = $((total + 9)) ] || fail "files rows: $(q 'SELECT COUNT(*) FROM files')"
[ "$(q "SELECT COUNT(*) FROM volumes")" = 2 ] || fail "the second index added a volume"

# --- 4. a missing folder ---
rc=0
"$cli" index "$work/nonexistent" >"$work/out" 2>"$work/err" || rc=$?
[ "$rc" -ne 0 ] || fail "index of a missing folder exited 0: $(cat "$work/out")"
grep -q "not a folder: $work/nonexistent" "$work/err" || fail "missing folder message: $(cat "$work/err")"
[ ! -s "$work/out" ] || fail "missing folder printed a result: $(cat "$work/out")"
[ "$(q "SELECT COUNT(*) FROM volumes")" = 2 ] || fail "a missing folder was registered"
# --- 5. names that are not UTF-8: each catalogued under its own bytes ---
odd="$work/odd"
python3 - "$work/seed.jpg" "$odd" <<'EOF'
import os, sys
seed, folder = open(sys.argv[1], "rb").read(), os.fsencode(sys.argv[2])
os.makedirs(folder + b"/dir\xff", exist_ok=True)
for i, name in enumerate([b"bad\xff.jpg", b"bad\xfe.jpg", b"dir\xff/in.jpg", b"ok\xc3\xa8.jpg"]):
    with open(folder + b"/" + name, "wb") as f:
        f.write(seed + b"odd%d" % i)
EOF
# A link with such a name leading out of the folder is not followed either.
make_photos "$work/outside" 1 out
ln -s "$work/outside" "$odd/link"$'\xff'
out="$("$cli" index "$odd")" || fail "index of odd names exited with $?"
expect "$out" errors=0 files=4 copies=4
odd_id=$(q "SELECT id FROM volumes WHERE scan_from = '$odd'")
[ "$(q "SELECT COUNT(DISTINCT path) FROM copies WHERE volume_id = $odd_id")" = 4 ] || fail "odd names collapsed"
out="$("$cli" scan)" || fail "scan with odd names exited with $?"
[ "$(q "SELECT COUNT(*) FROM copies WHERE volume_id = $odd_id")" = 4 ] || fail "a rescan lost odd names"
if grep -q "No such file" "$log"; then fail "odd names reached the disk as other bytes: $(grep 'No such file' "$log")"; fi
# Named on the command line, such a file is read and printed byte for byte.
odd_file="$odd/bad"$'\xff'".jpg"
line="$("$cli" hash "$odd_file")" || fail "hash of an odd name exited with $?"
[ "$line" = "$(q "SELECT f.hash FROM files f JOIN copies c ON c.file_id = f.id WHERE c.volume_id = $odd_id AND hex(c.path) = '626164EEBFBF2E6A7067'")  $odd_file" ] \
  || fail "hash of an odd name: $line"
"$cli" meta "$odd_file" | grep -q '"class":"photo"' || fail "meta of an odd name"

echo "1 passed, 0 failed"
