#!/usr/bin/env bash
# The phone's whole /merge reply (an empty last batch) for a catalogue of
# FILES files with two copies each, from this build and from a reference
# build (an earlier commit), started in turn A B A B … on copies of one
# catalogue: the time of a reply, the peak resident memory of ombriscad over
# its run, and the reply itself, which must be the same bytes from both.
# Prints each run, then the medians and their ratios.
#
# usage: bench_merge.sh APP_DIR REF_APP_DIR PHONE_SIM [ROUNDS [FILES]]
set -euo pipefail

fail() {
  echo "bench_merge: $*" >&2
  exit 1
}

[ $# -ge 3 ] || fail "usage: bench_merge.sh APP_DIR REF_APP_DIR PHONE_SIM [ROUNDS [FILES]]"
apps=("$(realpath "$1")" "$(realpath "$2")")
sim=$(realpath "$3")
rounds=${4:-5}
files=${5:-100000}
readonly kRequests=3 # timed replies per run, after the one kept for comparison
for a in "${apps[@]}"; do [ -x "$a/ombriscad" ] || fail "no ombriscad in $a"; done
app=${apps[0]}
source "$(dirname "${BASH_SOURCE[0]}")/phone_bench_lib.sh"

# One catalogue, made by a first start and filled directly, copied afresh
# for every run so that no run sees what another left.
start
stop
echo "filling the catalogue with $files files and $((files * 2)) copies"
python3 - "$OMBRISCA_DATA_DIR/ombrisca.db" "$files" <<'PY'
import hashlib, sqlite3, sys
db, files = sys.argv[1], int(sys.argv[2])
c = sqlite3.connect(db)
c.executemany("INSERT INTO volumes (id, label, root_path, is_backup, serial_number, last_seen) VALUES (?, ?, ?, ?, ?, ?)",
              [(1, 'Dati', '/dati', 0, None, None), (2, 'Backup "B"', '/backup', 1, 'B1', 1700000000000)])
# Every kind of value the reply writes: a position or none, a real in an
# integer column, text to escape, files only on the phone.
def row(i):
    lat, lng = (45.0 + i / 1e6, 9.19) if i % 3 else (None, None)
    return (i, hashlib.sha256(str(i).encode()).hexdigest(), f"IMG_{i:06d}\t\"é\".jpg", 2_000_000 + i,
            i % 4, 1_600_000_000_000 + i if i % 7 else 1.5, lat, lng, "mare" if i % 5 == 0 else None, i % 2)
c.executemany("INSERT INTO files (id, hash, name, size, media_type, created_at, lat, lng, description, is_safe) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", (row(i) for i in range(1, files + 1)))
c.executemany("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, ?, ?, ?, ?)",
              ((i, v, f"foto/{i // 1000:03d}/IMG_{i:06d}.jpg", i % 3, None if i % 11 == 0 and v == '2' else int(v))
               for v in ('1', '2') for i in range(1, files + 1)))
c.executemany("INSERT INTO tags (file_id, tag) VALUES (?, ?)", ((i, 'mare') for i in range(1, files + 1, 10)))
c.executemany("INSERT INTO pending_deletions (hash, requested_at) VALUES (?, 1)", ((f"p{i}",) for i in range(100)))
c.commit()
PY
cp -a "$OMBRISCA_DATA_DIR" "$work/template"

declare -a ms_of=() peak_of=()
for round in $(seq 1 "$rounds"); do
  for side in 0 1; do
    app=${apps[$side]}
    rm -rf "$OMBRISCA_DATA_DIR" "$work/phone.json"
    cp -a "$work/template" "$OMBRISCA_DATA_DIR"
    start
    pair_phone
    "$sim" call "$work/phone.json" POST /merge '{"files":[]}' >"$work/reply.$side"
    [ "$(head -1 "$work/reply.$side")" = 200 ] || fail "/merge: $(head -c 300 "$work/reply.$side")"
    out=$("$sim" bench "$work/phone.json" POST /merge "$kRequests" '{"files":[]}')
    grep -q '^status 200: ' <<<"$out" || fail "/merge bench: $out"
    seconds=$(sed -n 's/.* requests in \([0-9.]*\) s: .*/\1/p' <<<"$out")
    peak=$(awk '/^VmHWM:/ {print int($2 / 1024)}' "/proc/$pid/status")
    stop
    ms=$(python3 -c "print(f'{1000 * $seconds / $kRequests:.0f}')")
    ms_of[$side]+="$ms "
    peak_of[$side]+="$peak "
    echo "round $round $([ $side = 0 ] && echo this || echo reference): $ms ms, peak $peak MiB"
  done
  cmp -s "$work/reply.0" "$work/reply.1" || fail "the replies differ (round $round)"
done

median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
bytes=$(tail -n +2 "$work/reply.0" | head -c -1 | wc -c)
listed=$(tail -n +2 "$work/reply.0" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["pc_files"]))')
echo "/merge whole reply: $listed files listed, $((bytes / 1024 / 1024)) MiB of JSON, identical from both builds"
for side in 0 1; do
  echo "$([ $side = 0 ] && echo "this build     " || echo "reference build"): median $(median "${ms_of[$side]}") ms," \
    "peak $(median "${peak_of[$side]}") MiB over $rounds runs"
done
echo "ratio this/reference: time $(python3 -c "print(f'{$(median "${ms_of[0]}") / $(median "${ms_of[1]}"):.3f}')")," \
  "peak $(python3 -c "print(f'{$(median "${peak_of[0]}") / $(median "${peak_of[1]}"):.3f}')")"
