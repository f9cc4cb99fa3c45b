#!/usr/bin/env bash
# Uploads end to end through the phone simulator: a photo sent whole lands
# in Pictures/DCIM/Camera/<year> and is recorded; a chunked upload cut off by
# a killed server resumes where it stopped after the restart and lands whole;
# WhatsApp and climbing names are acknowledged and not stored; a merge batch
# killed half-way leaves the catalogue as it was.
set -euo pipefail
bin="$1"
sim="$2"
work="$(mktemp -d)"
source "$(dirname "${BASH_SOURCE[0]}")/smoke_lib.sh"
phone_profile
db="$OMBRISCA_DATA_DIR/ombrisca.db"

start() {
  : >"$work/out.txt"
  "$bin/ombriscad" >>"$work/out.txt" 2>&1 &
  pid=$!
  wait_for_log "PRONTO" 30
  tcp=$(sed -n 's/.*TCP server avviato su porta //p' "$log" | tail -1)
  [ -n "$tcp" ] || fail "no upload socket in the log"
  # Free ports change at every start: the phone finds the new one as it
  # would by discovery.
  if [ -f "$work/phone.json" ]; then
    https=$(sed -n 's/.*HTTPS server avviato su porta //p' "$log" | tail -1)
    python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); s["port"]=int(sys.argv[2]); json.dump(s, open(sys.argv[1],"w"))' \
      "$work/phone.json" "$https"
  fi
}
restart_after_kill() {
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
  : >"$log"
  start
}
sql() { python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute(sys.argv[2]).fetchone()[0])' "$db" "$1"; }

start
"$sim" pair "$work/phone.json" "$(loopback_payload)" phone-1 >/dev/null || fail "pairing"

# Photos with distinct content.
python3 - "$work" <<'PY'
import os, sys
for name, size in (("small.jpg", 300_000), ("big.jpg", 3_500_000), ("wa.jpg", 1000), ("bad.jpg", 1000)):
    with open(os.path.join(sys.argv[1], name), "wb") as f:
        f.write(b"\xff\xd8\xff\xe0" + os.urandom(size - 4))
PY
june2021=1623758400000

ping=$("$sim" tcp "$work/phone.json" "$tcp" '{"command":"ping"}' --fin)
[ "$ping" = '{"status":"pong"}' ] || fail "ping over a bare FIN: $ping"

"$sim" upload "$work/phone.json" "$tcp" "$work/small.jpg" --created-at "$june2021" >/dev/null || fail "whole upload"
landed="$OMBRISCA_HOME/Pictures/DCIM/Camera/2021/small.jpg"
cmp "$work/small.jpg" "$landed" || fail "the stored photo differs"
# (The first scan of the new profile may run meanwhile and add its own row
# for the PC file: counted apart.)
[ "$(sql "SELECT COUNT(*) FROM copies c JOIN files f ON f.id = c.file_id WHERE f.name = 'small.jpg' AND c.device_id = 'phone-1'")" = 1 ] &&
  [ "$(sql "SELECT COUNT(*) FROM copies c JOIN files f ON f.id = c.file_id WHERE f.name = 'small.jpg' AND c.device_id != 'phone-1'")" -ge 1 ] ||
  fail "the photo is not recorded with its PC and phone copies"

# Not taken: acknowledged, nothing stored.
"$sim" upload "$work/phone.json" "$tcp" "$work/wa.jpg" --folder "WhatsApp Images" >/dev/null || fail "WhatsApp upload"
"$sim" upload "$work/phone.json" "$tcp" "$work/bad.jpg" --name '..\x.jpg' >/dev/null || fail "climbing upload"
[ -z "$(find "$OMBRISCA_HOME" -name 'wa.jpg*' -o -name '*x.jpg*')" ] || fail "a refused file was stored"

# A chunked upload cut off after two chunks by a killed server, then resumed.
"$sim" upload "$work/phone.json" "$tcp" "$work/big.jpg" --chunk-size 1000000 --stop-after 2 >/dev/null ||
  fail "first part of the chunked upload"
big="$OMBRISCA_HOME/Pictures/DCIM/Camera/$(date +%Y)/big.jpg"
[ ! -e "$big" ] || fail "the file took its name before it was whole"
restart_after_kill
resumed=$("$sim" upload "$work/phone.json" "$tcp" "$work/big.jpg" --chunk-size 1000000 --fin) ||
  fail "resumed upload: $resumed"
grep -q '"next_chunk":2' <<<"$resumed" || fail "the upload did not resume at chunk 2: $resumed"
cmp "$work/big.jpg" "$big" || fail "the resumed file differs"
[ -z "$(find "$(dirname "$big")" -name 'big.jpg.*' -o -name '.big.jpg*')" ] || fail "part files were left behind"

# Many phones at once: the socket turns away what it cannot hold and serves on.
for i in $(seq 1 48); do "$sim" tcp "$work/phone.json" "$tcp" '{"command":"ping"}' >/dev/null 2>&1 & done
wait_children=$(jobs -p | grep -v "^$pid\$" || true)
for child in $wait_children; do wait "$child" || true; done
ping=$("$sim" tcp "$work/phone.json" "$tcp" '{"command":"ping"}')
[ "$ping" = '{"status":"pong"}' ] || fail "ping after a crowd: $ping"

# A merge batch killed half-way: its transaction is all or nothing.
python3 - "$work/merge.json" <<'PY'
import json, sys
files = [{"id": f"m{i:06d}", "name": f"m{i}.jpg", "size": i, "path": f"/DCIM/m{i}.jpg"} for i in range(50_000)]
json.dump({"files": files}, open(sys.argv[1], "w"))
PY
before=$(sql "SELECT COUNT(*) FROM files")
"$sim" merge "$work/phone.json" 50000 "$work/merge.json" >/dev/null 2>&1 &
merging=$!
wait_for_log "tx-start" 60
kill -KILL "$pid"
wait "$merging" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
[ "$(sql "PRAGMA integrity_check")" = ok ] || fail "the catalogue is damaged"
after=$(sql "SELECT COUNT(*) FROM files")
[ "$after" = "$before" ] || [ "$after" = $((before + 50000)) ] || fail "half a merge batch: $before then $after files"
: >"$log"
start
merged=$("$sim" merge "$work/phone.json" 50000 "$work/merge.json" | head -1)
[ "$merged" = 200 ] || fail "merge after the restart: $merged"
[ "$(sql "SELECT COUNT(*) FROM files WHERE hash LIKE 'm%'")" = 50000 ] || fail "the merge did not land whole"

kill -TERM "$pid"
wait "$pid" || fail "ombriscad did not stop cleanly"
pid=""
echo "phone upload smoke ok"
