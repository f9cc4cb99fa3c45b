#!/usr/bin/env bash
# End to end: ombriscad on an empty data folder creates the catalogue and the
# log, runs its start-up scan, stops cleanly on SIGTERM, and ombrisca-cli
# reports the catalogue it left.
set -euo pipefail
bin="$1"
work="$(mktemp -d)"
source "$(dirname "${BASH_SOURCE[0]}")/smoke_lib.sh"
export OMBRISCA_DATA_DIR="$work/data" OMBRISCA_HOME="$work/home"
unset DISPLAY WAYLAND_DISPLAY
log="$OMBRISCA_DATA_DIR/ombrisca.log"

"$bin/ombriscad" >"$work/out.txt" &
pid=$!
wait_for_log "— PRONTO"
wait_for_log "Avvio scan startup: files=0 copies=0 firstScan=true"

# No phone paired yet: a pairing code with its QR code on standard output,
# and a new one on SIGUSR1; the code never reaches the log.
codes() { grep -o 'Codice / code: [0-9]\{6\}' "$work/out.txt" | cut -d' ' -f4; }
tries=0
until [ "$(codes | wc -l)" -ge 1 ]; do
  tries=$((tries + 1)); [ "$tries" -le 50 ] || fail "no pairing code printed"; sleep 0.1
done
grep -q '█' "$work/out.txt" || fail "no QR code printed"
kill -USR1 "$pid"
tries=0
until [ "$(codes | wc -l)" -ge 2 ]; do
  tries=$((tries + 1)); [ "$tries" -le 50 ] || fail "no new pairing code on SIGUSR1"; sleep 0.1
done
for code in $(codes); do
  if grep -q "$code" "$log"; then fail "the pairing code $code reached the log"; fi
done

kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
pid=""
[ "$rc" -eq 0 ] || fail "ombriscad exited with $rc after SIGTERM"

head -1 "$log" | grep -Eq '^=== Ombrisca avviato [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+ ===$' || fail "banner line"
sed -n 2p "$log" | grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}  \[VERSIONE\] Ombrisca PC b172$' || fail "version line"
grep -q "segnale 15 ricevuto, chiusura" "$log" || fail "no shutdown line"

info="$("$bin/ombrisca-cli" db-info)"
echo "$info"
echo "$info" | grep -q '"user_version":1' || fail "user_version"
tables="$(echo "$info" | grep -o '"tables":{[^}]*}' | grep -Eo '"[a-z_]+":[0-9]+' | wc -l)"
[ "$tables" -eq 12 ] || fail "expected 12 tables, db-info lists $tables"
echo "$info" | grep -q '"vanished_file_hashes":0' || fail "vanished_file_hashes"

# Private to its user: the folder and what is in it.
[ "$(stat -c %a "$OMBRISCA_DATA_DIR")" = 700 ] || fail "data folder is $(stat -c %a "$OMBRISCA_DATA_DIR")"
for f in ombrisca.db ombrisca.log; do
  [ "$(stat -c %a "$OMBRISCA_DATA_DIR/$f")" = 600 ] || fail "$f is $(stat -c %a "$OMBRISCA_DATA_DIR/$f")"
done

# A damaged catalogue: the daemon says so on standard error and ends with an
# error status instead of running on; the file is left as it was.
python3 - "$OMBRISCA_DATA_DIR/ombrisca.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.executemany("INSERT INTO files (hash, name) VALUES (?, ?)", [("h%d" % i, "p%d-long-enough-name.jpg" % i) for i in range(3000)])
db.commit()
db.close()
with open(sys.argv[1], "r+b") as f:
    f.seek(0, 2)
    f.seek(f.tell() // 2)
    f.write(b"\x5a" * 16384)
PY
before="$(sha256sum "$OMBRISCA_DATA_DIR/ombrisca.db")"
rc=0
timeout 60 "$bin/ombriscad" >"$work/damaged.out" 2>"$work/damaged.err" || rc=$?
[ "$rc" -eq 1 ] || fail "ombriscad on a damaged catalogue exited with $rc"
grep -q "è danneggiato" "$work/damaged.err" || fail "no word of the damage: $(cat "$work/damaged.err")"
[ "$(sha256sum "$OMBRISCA_DATA_DIR/ombrisca.db")" = "$before" ] || fail "the damaged catalogue was written to"
if "$bin/ombrisca-cli" scan 2>"$work/cli.err"; then fail "the CLI scanned a damaged catalogue"; fi
grep -q "è danneggiato" "$work/cli.err" || fail "CLI error text: $(cat "$work/cli.err")"

# No catalogue: a clear error, not an empty report.
if OMBRISCA_DATA_DIR="$work/none" "$bin/ombrisca-cli" db-info 2>"$work/err"; then fail "db-info without catalogue succeeded"; fi
grep -q "no catalogue at" "$work/err" || fail "db-info error text"
echo "1 passed, 0 failed"
