#!/usr/bin/env bash
# A backup rerun over a disk that already holds every file, each recorded in
# the catalogue (100,000 small photos in 100 folders, backed up once by the
# program itself onto a loop-mounted ext4 image), against
# `find DEST -type f -printf '%s\n'` over the same folder: the least a rerun
# must do is learn what the disk holds, and find does just that. Both run warm;
# rounds alternate A B A B … and the medians are compared. Target: backup time
# at most twice find's, and no catalogue write (the summary's rows_written is
# 0 every round, and the copies table is the same after the rounds as
# before).
#
# usage: bench_backup_rerun.sh OMBRISCA_CLI [COUNT]   (needs root for the loop mount)
# BENCH_ROUNDS sets the number of rounds (7).
set -euo pipefail

readonly kRounds=${BENCH_ROUNDS:-7}
readonly kTarget=2.0
cli=$(realpath "$1")
count=${2:-100000}
source "$(dirname "${BASH_SOURCE[0]}")/bench_backup_lib.sh"

# Small distinct photos, a thousand to a folder, as a camera's days would be.
python3 - "$pictures" "$count" <<'EOF'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    day = os.path.join(folder, "Day%03d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(day, exist_ok=True)
    body = ("photo %d;" % i).encode()
    with open(os.path.join(day, "IMG_%06d.jpg" % i), "wb") as f:
        f.write(b"\xff\xd8\xff\xe0" + body * (200 + i % 300))
EOF
"$cli" index "$pictures" >/dev/null

truncate -s 4G "$work/disk.img"
mkfs.ext4 -q -F -N $((count * 2 + 1000)) "$work/disk.img"
mount -o loop "$work/disk.img" "$mnt" || { echo "bench_backup_rerun: cannot loop-mount (needs root)" >&2; exit 1; }
disk_id=$(backup_volume "$cli")
mkdir -p "$mnt/Backup"
out=$("$cli" backup "$disk_id" 2>/dev/null)
[ "$(json_field "$out" copied)" = "$count" ] || { echo "bench_backup_rerun: first backup: $out" >&2; exit 1; }
sync

copies_digest() {
  python3 -c 'import hashlib,sqlite3,sys
d = sqlite3.connect(sys.argv[1])
h = hashlib.sha256()
for row in d.execute("SELECT * FROM copies ORDER BY id"):
    h.update(repr(row).encode())
print(h.hexdigest())' "$db"
}
before=$(copies_digest)

ms() { echo "${EPOCHREALTIME/./}"; }
backup_times=()
find_times=()
for round in $(seq "$kRounds"); do
  start=$(ms)
  out=$("$cli" backup "$disk_id" 2>/dev/null)
  end=$(ms)
  [ "$(json_field "$out" copied)" = 0 ] && [ "$(json_field "$out" rows_written)" = 0 ] && [ "$(json_field "$out" present)" = "$count" ] \
    || { echo "bench_backup_rerun: rerun did work: $out" >&2; exit 1; }
  backup_times+=("$(( (end - start) / 1000 ))")

  start=$(ms)
  find "$mnt/Backup" -type f -printf '%s\n' >/dev/null
  end=$(ms)
  find_times+=("$(( (end - start) / 1000 ))")
  echo "round $round: backup ${backup_times[-1]} ms, find ${find_times[-1]} ms"
done
[ "$(copies_digest)" = "$before" ] || { echo "bench_backup_rerun: the copies table changed" >&2; exit 1; }
python3 - "$count" "$kTarget" "${backup_times[*]}" "${find_times[*]}" <<'EOF'
import statistics, sys
count, target = int(sys.argv[1]), float(sys.argv[2])
b = statistics.median(map(float, sys.argv[3].split()))
f = statistics.median(map(float, sys.argv[4].split()))
ratio = b / f
print(f"backup rerun over {count} files already safe: backup {b:.0f} ms, find {f:.0f} ms; "
      f"ratio backup/find {ratio:.2f} (target <= {target}), no catalogue write "
      f"{'OK' if ratio <= target else 'ABOVE TARGET'}")
EOF
