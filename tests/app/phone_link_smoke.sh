#!/usr/bin/env bash
# End to end through the phone simulator: ombriscad prints a pairing code;
# the simulator pins the certificate, pairs once (the same code again is an
# ordinary unauthenticated request), calls routes with its token, and is
# answered by discovery; a stranger gets 403 and silence; bad input and a
# crowd of slow clients leave it serving.
set -euo pipefail
bin="$1"
sim="$2"
work="$(mktemp -d)"
source "$(dirname "${BASH_SOURCE[0]}")/smoke_lib.sh"
phone_profile

"$bin/ombriscad" >"$work/out.txt" &
pid=$!
wait_for_log "— PRONTO"
local_payload=$(loopback_payload)
udp=$(sed -n 's/.*\[Discovery\] in ascolto sulla porta UDP //p' "$log" | tail -1)
[ -n "$udp" ] || fail "no discovery port in the log"

out=$("$sim" pair "$work/phone.json" "$local_payload" phone-1 "Pixel di prova") || fail "out: no answer"
[ "$(head -1 <<<"$out")" = 200 ] || fail "pairing: $out"
grep -q '"status":"ok"' <<<"$out" || fail "pairing reply: $out"
[ -f "$OMBRISCA_DATA_DIR/trusted_devices.json" ] || fail "no trusted device stored"
token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$work/phone.json")
grep -q "$token" "$log" && fail "the token reached the log"
grep -q "$token" "$OMBRISCA_DATA_DIR/trusted_devices.json" && fail "the token was stored"

# The same code again: an ordinary request without a token.
again=$("$sim" pair "$work/other.json" "$local_payload" phone-2) || fail "again: no answer"
[ "$(head -1 <<<"$again")" = 403 ] || fail "second use of the code: $again"
[ ! -f "$work/other.json" ] || fail "a second phone was paired with a spent code"

stats=$("$sim" call "$work/phone.json" GET /stats) || fail "stats: no answer"
[ "$(head -1 <<<"$stats")" = 200 ] || fail "/stats: $stats"
grep -q '"total":' <<<"$stats" || fail "/stats body: $stats"
otg=$("$sim" call "$work/phone.json" GET /otg-keys) || fail "otg: no answer"
[ "$(head -1 <<<"$otg")" = 404 ] || fail "GET /otg-keys: $otg"
needed=$("$sim" call "$work/phone.json" POST /needed '{"device_id":"phone-1","files":[{"id":"abc"}]}') || fail "needed: no answer"
grep -q '{"needed":\["abc"\]}' <<<"$needed" || fail "/needed: $needed"

# The merge in batches of two: three phone-only files come back "missing",
# so the phone knows it has to send them.
cat >"$work/merge.json" <<'JSON'
{"files":[{"id":"m1","name":"a.jpg","size":1,"path":"/DCIM/a.jpg"},
          {"id":"m2","name":"b.jpg","size":2,"path":"/DCIM/b.jpg"},
          {"id":"m3","name":"c.jpg","size":3,"path":"/DCIM/c.jpg"}],
 "tags":[{"file_id":"m1","tag":"mare"}]}
JSON
merged=$("$sim" merge "$work/phone.json" 2 "$work/merge.json") || fail "merged: no answer"
[ "$(head -1 <<<"$merged")" = 200 ] || fail "/merge: $merged"
tail -n +2 <<<"$merged" | python3 -c '
import json, sys
r = json.load(sys.stdin)
assert list(r) == ["status", "scan_in_progress", "pc_files", "pc_tags", "safe_ids", "otg_last_seen",
                   "pending_deletions", "vanished_hashes"], list(r)
assert sorted(f["id"] for f in r["pc_files"] if f["status"] == "missing") == ["m1", "m2", "m3"], r["pc_files"]
assert r["pc_tags"] == [{"file_id": "m1", "tag": "mare"}], r["pc_tags"]
' || fail "/merge reply: $merged"

pong=$("$sim" ping "$work/phone.json" "$udp") || fail "no pong"
grep -q '"type":"ombrisca_pong"' <<<"$pong" || fail "pong: $pong"

# A stranger with a made-up token: 403 and silence.
python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); s["token"]="0"*64; json.dump(s, open(sys.argv[2],"w"))' \
  "$work/phone.json" "$work/stranger.json"
refused=$("$sim" call "$work/stranger.json" GET /stats) || fail "refused: no answer"
[ "$(head -1 <<<"$refused")" = 403 ] || fail "stranger: $refused"
if "$sim" ping "$work/stranger.json" "$udp" 2>/dev/null; then fail "discovery answered a stranger"; fi

# A certificate that is not the paired one is refused by the phone.
python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); s["fp"]="f"*64; json.dump(s, open(sys.argv[2],"w"))' \
  "$work/phone.json" "$work/pinned.json"
if "$sim" call "$work/pinned.json" GET /stats 2>/dev/null; then fail "a wrong fingerprint was accepted"; fi

# Bad input: a malformed body gets the fallback, an oversized one 413, and
# many slow clients at once from one address are held to its limit, those
# silent longest dropped for newcomers, the slow ones cut off — while the
# phone is served, in little memory.
bad=$("$sim" call "$work/phone.json" POST /needed '{"files":[{"id":') || fail "bad: no answer"
[ "$(head -1 <<<"$bad")" = 500 ] || fail "malformed /needed: $bad"
huge=$("$sim" call "$work/phone.json" POST /needed '#300000000') || fail "huge: no answer"
[ "$(head -1 <<<"$huge")" = 413 ] || fail "oversized body: $huge"
"$sim" stress "$work/phone.json" 140 25 >"$work/crowd.txt" &
crowd_pid=$!
sleep 3
# The crowd shares the phone's address here: on a starved machine a
# connection of the phone still in its handshake can be the one dropped for
# a newer stranger, so it tries again, as the app does.
during=""
for attempt in 1 2 3; do
  during=$("$sim" call "$work/phone.json" GET /stats 2>&1) && break
  sleep 0.5
done
[ "$(head -1 <<<"$during")" = 200 ] || fail "/stats during the crowd: $during"
wait "$crowd_pid"
crowd=$(cat "$work/crowd.txt")
held=$(sed -n 's/^answered 408: //p' <<<"$crowd")
[ -n "$held" ] && [ "$held" -le 32 ] || fail "slow senders held: $crowd"
grep -q '^closed: ' <<<"$crowd" || fail "no slow sender was dropped: $crowd"
grep -q 'still sending\|handshaking\|answered 503' <<<"$crowd" && fail "crowd: $crowd"
after=$("$sim" call "$work/phone.json" GET /stats) || fail "after: no answer"
[ "$(head -1 <<<"$after")" = 200 ] || fail "/stats after the crowd: $after"
peak_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
[ "$peak_kib" -lt 262144 ] || fail "peak memory ${peak_kib} KiB"

kill -TERM "$pid"
wait "$pid" || fail "ombriscad did not stop cleanly"
pid=""
echo "phone link smoke ok"
