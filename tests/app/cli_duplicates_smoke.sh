#!/usr/bin/env bash
# ombrisca-cli duplicates on an indexed folder: a photo in Trip and Trip/old,
# one renamed beside itself, a name holding the old field separators, and
# three capture times of which two lie within 5 seconds.
set -euo pipefail
cli="$(realpath "$1")"
source "$(dirname "${BASH_SOURCE[0]}")/smoke_lib.sh"
cli_profile cli_duplicates
need_tools convert sqlite3 python3
q() { sqlite3 "$db" "$1"; }

photos="$work/photos"
make_photos "$photos/Trip" 5 p
mkdir -p "$photos/Trip/old"
cp "$photos/Trip/p00000.jpg" "$photos/Trip/old/p00000.jpg"
cp "$photos/Trip/p00001.jpg" "$photos/Trip/p00001 Copia.jpg"
mv "$photos/Trip/p00002.jpg" "$photos/Trip/a:::b|||c.jpg"
cp "$photos/Trip/a:::b|||c.jpg" "$photos/Trip/old/a:::b|||c.jpg"
"$cli" index "$photos" --label Foto >/dev/null || fail "index exited with $?"
q "UPDATE files SET created_at = NULL"
q "UPDATE files SET created_at = 1700000000000 WHERE name = 'p00003.jpg'"
q "UPDATE files SET created_at = 1700000004000 WHERE name = 'p00004.jpg'"
q "UPDATE files SET created_at = 1700000020000 WHERE name = 'p00000.jpg'"

rc=0; "$cli" duplicates --kind nonsense >/dev/null 2>"$work/err" || rc=$?
[ "$rc" != 0 ] && grep -q "usage: duplicates" "$work/err" || fail "a bad kind: $rc $(cat "$work/err")"

"$cli" duplicates >"$work/all" 2>"$work/err" || fail "duplicates exited with $?: $(cat "$work/err")"
python3 - "$work/all" "$photos" <<'PY' || fail "duplicates printed: $(cat "$work/all")"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
photos = sys.argv[2]
content = [l for l in lines if l["kind"] == "content"]
renamed = [l for l in lines if l["kind"] == "renamed"]
time = [l for l in lines if l["kind"] == "time"]
assert len(content) == 1, content
g = content[0]
assert (g["volume"], g["folder_a"], g["folder_b"], g["file_count"]) == ("Foto", "Trip", "Trip/old", 2), g
assert sorted(f["name"] for f in g["files"]) == ["a:::b|||c.jpg", "p00000.jpg"], g
assert len(renamed) == 1 and renamed[0]["folder_a"] == "Trip", renamed
pair = renamed[0]["files"][0]
assert sorted([pair["path_a"], pair["path_b"]]) == [photos + "/Trip/p00001 Copia.jpg", photos + "/Trip/p00001.jpg"], pair
assert [t["name"] for t in time] == ["p00003.jpg", "p00004.jpg"], time
assert time[0]["path"] == photos + "/Trip/p00003.jpg", time[0]
PY
only="$("$cli" duplicates --kind time)" || fail "duplicates --kind time exited with $?"
[ "$(printf '%s\n' "$only" | grep -c '"kind":"time"')" = 2 ] && ! printf '%s' "$only" | grep -q '"kind":"content"' \
  || fail "--kind time printed: $only"
echo "1 passed, 0 failed"
