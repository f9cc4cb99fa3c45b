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

"$bin/ombriscad" &
pid=$!
wait_for_log "— PRONTO"
wait_for_log "Avvio scan startup: files=0 copies=0 firstScan=true"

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

# No catalogue: a clear error, not an empty report.
if OMBRISCA_DATA_DIR="$work/none" "$bin/ombrisca-cli" db-info 2>"$work/err"; then fail "db-info without catalogue succeeded"; fi
grep -q "no catalogue at" "$work/err" || fail "db-info error text"
echo "1 passed, 0 failed"
