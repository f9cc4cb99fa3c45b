#!/usr/bin/env bash
# ombrisca-cli search over a folder catalogued by a real index: files found
# by a folder of their path, by name in exact mode, by a tag written after
# the scan, with "%" meaning the character; each hit one JSON line whose path
# is the file on disk.
set -euo pipefail
cli="$(realpath "$1")"
source "$(dirname "${BASH_SOURCE[0]}")/smoke_lib.sh"
cli_profile cli_search
need_tools convert sqlite3 python3

photos="$work/photos"
make_photos "$photos/Roma 2023" 3 IMG_
make_photos "$photos/Mare" 2 mare_
make_photos "$photos/Varie" 2 x
mv "$photos/Varie/x00000.jpg" "$photos/Varie/100%.jpg"
mv "$photos/Varie/x00001.jpg" "$photos/Varie/1000.jpg"
"$cli" index "$photos" --label Foto >/dev/null || fail "index exited with $?"

# search TEXT [--exact] > lines; checks: count, then key=value for every line
search() {
  "$cli" search "$@" >"$work/out" 2>"$work/err" || fail "search $* exited with $?: $(cat "$work/err")"
}
check() { # check COUNT FIELD=VALUE...
  python3 - "$work/out" "$@" <<'PY' || fail "search output: $(cat "$work/out")"
import json, os, sys
lines = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
assert len(lines) == int(sys.argv[2]), (len(lines), sys.argv[2])
for line in lines:
    assert list(line) == ["hash", "name", "date", "lat", "lng", "path", "copies", "is_safe", "matched_field"], line
    assert os.path.isfile(line["path"]), line["path"]
    assert line["copies"] == 1 and line["is_safe"] is False, line
    for pair in sys.argv[3:]:
        key, want = pair.split("=", 1)
        assert str(line[key]) == want, (key, line[key], want)
PY
}

search "ROMA 20"
check 3 matched_field=copies_path
search "MARE_00001.JPG" --exact
check 1 name=mare_00001.jpg matched_field=name
search "mare_00001" --exact
check 0
search "100%"
check 1 name=100%.jpg
# A tag written after the scan is found at once.
sqlite3 "$db" "INSERT INTO tags (file_id, tag) SELECT id, 'Vacanza' FROM files WHERE name = 'IMG_00002.jpg'"
search "vacanza"
check 1 name=IMG_00002.jpg matched_field=tag
search "e_"
check 2 matched_field=name

rc=0; "$cli" search >/dev/null 2>&1 || rc=$?
[ "$rc" -ne 0 ] || fail "search without a text succeeded"
rc=0; "$cli" search "#nosafe" >/dev/null 2>&1 || rc=$?
[ "$rc" -ne 0 ] || fail "search of a command text succeeded"
# The same catalogue browsed: the volume, its folders with their counts, a
# folder's files on disk.
"$cli" browse >"$work/out" 2>"$work/err" || fail "browse exited with $?: $(cat "$work/err")"
volume=$(python3 -c 'import json,sys; v=[json.loads(l) for l in open(sys.argv[1])]; assert [e["label"] for e in v] == ["Foto"], v; assert v[0]["total"] == 7, v; print(v[0]["id"])' "$work/out") \
  || fail "browse: $(cat "$work/out")"
"$cli" browse "$volume" >"$work/out" || fail "browse $volume exited with $?"
python3 - "$work/out" <<'PY' || fail "browse $volume: $(cat "$work/out")"
import json, sys
e = [json.loads(l) for l in open(sys.argv[1])]
assert [(x["type"], x["name"], x["total"], x["safe"], x["unsafe"]) for x in e] == [
    ("folder", "Mare", 2, 0, 2), ("folder", "Roma 2023", 3, 0, 3), ("folder", "Varie", 2, 0, 2)], e
PY
"$cli" browse "$volume" "Roma 2023" >"$work/out" || fail "browse of a folder exited with $?"
python3 - "$work/out" <<'PY' || fail "browse of a folder: $(cat "$work/out")"
import json, os, sys
e = [json.loads(l) for l in open(sys.argv[1])]
assert [x["name"] for x in e] == ["IMG_00000.jpg", "IMG_00001.jpg", "IMG_00002.jpg"], e
assert all(x["type"] == "file" and os.path.isfile(x["path"]) and x["copies"] == 1 for x in e), e
PY
rc=0; "$cli" browse 999 >/dev/null 2>&1 || rc=$?
[ "$rc" -ne 0 ] || fail "browse of an unknown volume succeeded"
echo "1 passed, 0 failed"
