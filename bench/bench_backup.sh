#!/usr/bin/env bash
# First backup of about 1 GB of photos (2–4 MB each) to another filesystem
# (an ext4 image, loop-mounted, made anew before every round so the
# destination is always cold) against `cp -r` of the same files followed by
# `sync -f` of the destination (the backup flushes its copies before it counts
# them; cp alone would leave the data in memory). Rounds alternate A B A B …;
# the medians are compared. Target: cp time / backup time at least 0.8.
#
# usage: bench_backup.sh OMBRISCA_CLI [COUNT]   (needs root for the loop mount)
# BENCH_ROUNDS sets the number of rounds (5).
set -euo pipefail

readonly kRounds=${BENCH_ROUNDS:-5}
readonly kTarget=0.8
cli=$(realpath "$1")
count=${2:-330}
source "$(dirname "${BASH_SOURCE[0]}")/bench_backup_lib.sh"

python3 - "$pictures" "$count" <<'EOF'
import os, random, sys
folder, count = sys.argv[1], int(sys.argv[2])
random.seed(7)
for i in range(count):
    size = random.randint(2_000_000, 4_000_000)
    with open(os.path.join(folder, "IMG_%05d.jpg" % i), "wb") as f:
        f.write(b"\xff\xd8\xff\xe0" + os.urandom(size - 4))
EOF
total_mb=$(du -sm "$pictures" | cut -f1)
"$cli" index "$pictures" >/dev/null

truncate -s 2G "$work/disk.img"
uuid=$(python3 -c 'import uuid; print(uuid.uuid4())')
fresh_disk() {
  umount "$mnt" 2>/dev/null || true
  mkfs.ext4 -q -F -U "$uuid" "$work/disk.img"
  mount -o loop "$work/disk.img" "$mnt" || { echo "bench_backup: cannot loop-mount (needs root)" >&2; exit 1; }
  sync
}
fresh_disk
disk_id=$(backup_volume "$cli")
seconds() { python3 -c 'import sys,time; print(time.monotonic())'; }
backup_times=()
cp_times=()
for round in $(seq "$kRounds"); do
  fresh_disk
  mkdir -p "$mnt/Backup"
  python3 -c "import sqlite3,sys; d=sqlite3.connect(sys.argv[1]); d.execute('DELETE FROM copies WHERE volume_id = ?', (int(sys.argv[2]),)); d.commit()" "$db" "$disk_id"
  start=$(seconds)
  out=$("$cli" backup "$disk_id" 2>/dev/null)
  end=$(seconds)
  copied=$(json_field "$out" copied)
  [ "$copied" = "$count" ] || { echo "bench_backup: backup copied $copied of $count: $out" >&2; exit 1; }
  backup_times+=("$(python3 -c "print($end - $start)")")

  fresh_disk
  start=$(seconds)
  cp -r "$pictures" "$mnt/Pictures"
  sync -f "$mnt"
  end=$(seconds)
  cp_times+=("$(python3 -c "print($end - $start)")")
  echo "round $round: backup ${backup_times[-1]} s, cp ${cp_times[-1]} s"
done
python3 - "$total_mb" "$kTarget" "${backup_times[*]}" "${cp_times[*]}" <<'EOF'
import statistics, sys
mb, target = float(sys.argv[1]), float(sys.argv[2])
b = statistics.median(map(float, sys.argv[3].split()))
c = statistics.median(map(float, sys.argv[4].split()))
ratio = c / b
print(f"first backup of {mb:.0f} MB: backup {b:.2f} s ({mb / b:.0f} MB/s), cp -r + sync {c:.2f} s ({mb / c:.0f} MB/s); "
      f"ratio cp/backup {ratio:.2f} (target >= {target}) {'OK' if ratio >= target else 'BELOW TARGET'}")
EOF
