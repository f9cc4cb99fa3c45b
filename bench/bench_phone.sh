#!/usr/bin/env bash
# The phone's API under load, through the phone simulator against a running
# ombriscad on loopback, all in one run:
#  (a) GET /stats, requests one after the other on one keep-alive HTTPS
#      connection, against the floor of the same stack: a request refused at
#      the door (403, no catalogue work) on the same kind of connection; and
#      the time of the first one, which counts the catalogue.
#  (b) POST /needed with 50,000 hashes (half of them in the catalogue)
#      against a catalogue of 100,000 files, same connection rules.
#  (c) the whole /merge reply (an empty last batch) for the same catalogue
#      with 200,000 copies: time, size of the reply.
#  Peak resident memory of ombriscad over the whole run.
#
# usage: bench_phone.sh APP_DIR PHONE_SIM [FILES [ASKED]]
set -euo pipefail

fail() {
  echo "bench_phone: $*" >&2
  exit 1
}

[ $# -ge 2 ] || fail "usage: bench_phone.sh APP_DIR PHONE_SIM [FILES [ASKED]]"
app=$(realpath "$1")
sim=$(realpath "$2")
files=${3:-100000}
asked=${4:-50000}
readonly kFloorRequests=2000
readonly kStatsRequests=300
readonly kNeededRequests=20
readonly kMergeRequests=3
source "$(dirname "${BASH_SOURCE[0]}")/phone_bench_lib.sh"

# A first start makes the profile; the catalogue is then filled directly.
start
stop
echo "filling the catalogue with $files files"
python3 - "$OMBRISCA_DATA_DIR/ombrisca.db" "$files" "$asked" "$work/needed.json" <<'PY'
import hashlib, json, sqlite3, sys
db, files, asked, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
h = lambda i: hashlib.sha256(str(i).encode()).hexdigest()
c = sqlite3.connect(db)
c.execute("INSERT INTO volumes (id, label, root_path, is_backup) VALUES (1, 'Dati', '/dati', 0)")
c.executemany("INSERT INTO files (id, hash, name, size, media_type, is_safe) VALUES (?, ?, ?, ?, 0, ?)",
              ((i, h(i), f"IMG_{i:06d}.jpg", 2_000_000 + i, i % 2) for i in range(1, files + 1)))
c.execute("INSERT INTO volumes (id, label, root_path, is_backup, serial_number) VALUES (2, 'Backup', '/backup', 1, 'B1')")
for volume in (1, 2):
    c.executemany("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, ?, ?, 0, ?)",
                  ((i, str(volume), f"foto/{i // 1000:03d}/IMG_{i:06d}.jpg", volume) for i in range(1, files + 1)))
c.commit()
# Half the hashes asked for are in the catalogue, half are new.
ids = [h(i) for i in range(1, asked // 2 + 1)] + [h(-i) for i in range(1, asked - asked // 2 + 1)]
json.dump({"device_id": "bench-phone", "files": [{"id": x} for x in ids]}, open(out, "w"), separators=(",", ":"))
PY

start
pair_phone
python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); s["token"]="0"*64; json.dump(s, open(sys.argv[2],"w"))' \
  "$work/phone.json" "$work/stranger.json"

rate() { # the requests/s figure of a bench run, after checking its statuses
  local out=$1 status=$2
  grep -q "^status $status: " <<<"$out" || fail "no $status answers: $out"
  [ "$(grep -c '^status ' <<<"$out")" -eq 1 ] || fail "mixed answers: $out"
  sed -n 's/.*: \([0-9.]*\) requests\/s$/\1/p' <<<"$out"
}

# The first /stats counts the catalogue; later ones reuse the counts until
# the catalogue changes.
first=$(rate "$("$sim" bench "$work/phone.json" GET /stats 1)" 200)
floor=$(rate "$("$sim" bench "$work/stranger.json" GET /stats "$kFloorRequests")" 403)
stats=$(rate "$("$sim" bench "$work/phone.json" GET /stats "$kStatsRequests")" 200)
needed_reply=$("$sim" call "$work/phone.json" POST /needed "@$work/needed.json")
new=$(tail -n +2 <<<"$needed_reply" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["needed"]))')
[ "$new" -eq $((asked - asked / 2)) ] || fail "/needed named $new new files, not $((asked - asked / 2))"
needed=$(rate "$("$sim" bench "$work/phone.json" POST /needed "$kNeededRequests" "@$work/needed.json")" 200)
merge_reply=$("$sim" call "$work/phone.json" POST /merge '{"files":[]}')
merge_bytes=$(tail -n +2 <<<"$merge_reply" | head -c -1 | wc -c)
merged_files=$(tail -n +2 <<<"$merge_reply" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["pc_files"]))')
[ "$merged_files" -eq "$files" ] || fail "/merge listed $merged_files files, not $files"
# Timed from the run's seconds: at about one reply a second, its rate (one
# decimal) would round the time by up to a tenth.
merge_run=$("$sim" bench "$work/phone.json" POST /merge "$kMergeRequests" '{"files":[]}')
rate "$merge_run" 200 >/dev/null
merge_ms=$(sed -n 's/.* requests in \([0-9.]*\) s: .*/\1/p' <<<"$merge_run" | python3 -c "import sys; print(f'{1000 * float(sys.stdin.read()) / $kMergeRequests:.0f}')")
peak_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
stop

echo "catalogue: $files files; /needed asks about $asked hashes ($(du -h "$work/needed.json" | cut -f1) of JSON)"
echo "(a) /stats over one keep-alive HTTPS connection: $stats requests/s"
echo "    the first one, which counts the catalogue: $(python3 -c "print(f'{1000 / $first:.0f}')") ms"
echo "    floor (refused at the door, same connection): $floor requests/s"
echo "    ratio to the floor: $(python3 -c "print(f'{$stats / $floor:.3f}')")"
echo "(b) /needed, $asked hashes against $files files: $needed requests/s" \
  "($(python3 -c "print(f'{1000 / $needed:.0f}')") ms each)"
echo "(c) whole /merge reply for $files files and $((files * 2)) copies:" \
  "$merge_ms ms, $((merge_bytes / 1024 / 1024)) MiB of JSON"
echo "peak memory of ombriscad: $((peak_kib / 1024)) MiB"
