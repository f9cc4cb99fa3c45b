#!/usr/bin/env bash
# ombrisca-cli db-export, db-import, tags-export and tags-import on an indexed
# folder: the password comes from a file or standard input, never from the
# command line; the archive opens in 7-Zip with it; an import restores every
# row and keeps the replaced catalogue beside it; a wrong password changes
# nothing; the tags merge back without doubling.
set -euo pipefail
cli="$(realpath "$1")"
source "$(dirname "${BASH_SOURCE[0]}")/smoke_lib.sh"
cli_profile cli_archive
need_tools convert sqlite3 python3 7z
q() { sqlite3 "$db" "$1"; }
rows() { sqlite3 "$1" "SELECT * FROM files ORDER BY id; SELECT * FROM copies ORDER BY id; SELECT * FROM tags ORDER BY 1, 2;"; }

make_photos "$work/photos" 4 p
"$cli" index "$work/photos" --label Foto >/dev/null || fail "index exited with $?"
q "INSERT INTO tags (file_id, tag) SELECT id, 'mare' FROM files; UPDATE files SET description = 'al mare' WHERE id = 1"
original="$(rows "$db")"
printf 'Segreto-123\n' >"$work/pw"

# --- 1. export with a password file: 7-Zip opens it with the same password ---
out="$("$cli" db-export --password-file "$work/pw")" || fail "db-export exited with $?"
archive="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["path"])' "$out")"
[ -f "$archive" ] || fail "no archive at $archive"
case "$(basename "$archive")" in ombrisca_db_????????_??????.zip) ;; *) fail "archive name $archive" ;; esac
7z t -pSegreto-123 "$archive" >"$work/7z.txt" || fail "7z t: $(cat "$work/7z.txt")"
if 7z t -pwrong "$archive" >/dev/null 2>&1; then fail "7z accepted a wrong password"; fi
grep -q "Segreto-123" "$log" && fail "the password is in the log"

# --- 2. change the catalogue, then a wrong password from stdin changes nothing ---
q "DELETE FROM copies; DELETE FROM files WHERE id > 1; DELETE FROM tags"
changed="$(rows "$db")"
if echo wrong | "$cli" db-import "$archive" --password-file - 2>"$work/err" >/dev/null; then fail "wrong password accepted"; fi
grep -q "password errata" "$work/err" || fail "wrong password message: $(cat "$work/err")"
[ "$(rows "$db")" = "$changed" ] || fail "a refused import changed the catalogue"

# --- 3. import with the password from stdin: every row back, the old one kept ---
out="$(printf 'Segreto-123\n' | "$cli" db-import "$archive" --password-file -)" || fail "db-import exited with $?"
kept="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["kept"])' "$out")"
[ "$(rows "$db")" = "$original" ] || fail "the import did not restore the rows"
[ "$(rows "$kept")" = "$changed" ] || fail "the kept catalogue $kept is not the replaced one"
[ "$(sqlite3 "$db" 'PRAGMA integrity_check')" = ok ] || fail "integrity after import"

# --- 4. tags: export, clear, import twice with the same counts ---
out="$("$cli" tags-export --password-file "$work/pw")" || fail "tags-export exited with $?"
expect "$out" tags=4 descriptions=1
tags_archive="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["path"])' "$out")"
q "DELETE FROM tags; UPDATE files SET description = NULL"
for round in 1 2; do
  out="$("$cli" tags-import "$tags_archive" --password-file "$work/pw")" || fail "tags-import $round exited with $?"
  expect "$out" tags=4 descriptions=1
  [ "$(q 'SELECT COUNT(*) FROM tags')" = 4 ] || fail "tags after round $round: $(q 'SELECT COUNT(*) FROM tags')"
done
[ "$(q 'SELECT description FROM files WHERE id = 1')" = "al mare" ] || fail "description not restored"

# --- 5. usage: a password is never an argument ---
set +e
"$cli" db-export Segreto-123 >/dev/null 2>&1; rc=$?
set -e
[ "$rc" = 1 ] || [ "$rc" = 2 ] || fail "a password argument was taken (exit $rc)"
echo "PASS"
