#!/usr/bin/env bash
# Import of a camera card of photos (2–4 MB each, 1,000 by default) into an
# archive on another filesystem (an ext4 image, loop-mounted, made anew before
# every round so the destination is always cold), against `cp -r` of the same
# files followed by `sync -f` (the import flushes its copies before they take
# their names; cp alone would leave the data in memory). Then the same import
# again, with nothing to copy, against `find` printing the size of every file
# on the card and in the archive (what the import's checks amount to).
# Rounds alternate; the medians are compared. Targets: cp time / import time
# at least 0.8; repeated import / find at most 2.
#
# The import's own time is the listing, the checks and the copies as the
# command reports them (copy_seconds); the whole command also opens the
# catalogue and scans the archive afterwards, which is shown beside it.
#
# usage: bench_usb_import.sh OMBRISCA_CLI [COUNT]   (needs root for the loop mount)
# BENCH_ROUNDS sets the number of rounds (3).
set -euo pipefail

readonly kRounds=${BENCH_ROUNDS:-3}
cli=$(realpath "$1")
count=${2:-1000}
source "$(dirname "${BASH_SOURCE[0]}")/bench_backup_lib.sh"

card="$work/card"
python3 - "$card/DCIM/100MEDIA" "$count" <<'EOF'
import os, random, sys
folder, count = sys.argv[1], int(sys.argv[2])
os.makedirs(folder, exist_ok=True)
random.seed(11)
for i in range(count):
    size = random.randint(2_000_000, 4_000_000)
    with open(os.path.join(folder, "IMG_%04d.JPG" % i), "wb") as f:
        f.write(b"\xff\xd8\xff\xe0" + os.urandom(size - 4))
EOF
total_mb=$(du -sm "$card" | cut -f1)
# An empty catalogue for the import to work in.
mkdir -p "$work/empty"
"$cli" index "$work/empty" >/dev/null

truncate -s "$((total_mb * 3 / 2 + 256))M" "$work/disk.img"
uuid=$(python3 -c 'import uuid; print(uuid.uuid4())')
fresh_disk() {
  umount "$mnt" 2>/dev/null || true
  mkfs.ext4 -q -F -U "$uuid" "$work/disk.img"
  mount -o loop "$work/disk.img" "$mnt" || { echo "bench_usb_import: cannot loop-mount (needs root)" >&2; exit 1; }
  sync
}
fresh_disk
archive_id=$(json_field "$("$cli" index "$mnt" --label Archivio)" volume_id)
seconds() { python3 -c 'import time; print(time.monotonic())'; }
import_times=() command_times=() cp_times=() again_times=() again_command_times=() find_times=()
for round in $(seq "$kRounds"); do
  fresh_disk
  start=$(seconds)
  out=$("$cli" import "$card" --volume "$archive_id" 2>/dev/null)
  end=$(seconds)
  [ "$(json_field "$out" copied)" = "$count" ] || { echo "bench_usb_import: import copied: $out" >&2; exit 1; }
  import_times+=("$(json_field "$out" copy_seconds)")
  command_times+=("$(python3 -c "print($end - $start)")")

  # Nothing to copy: the import against find, twice each, alternating.
  for _ in 1 2; do
    start=$(seconds)
    out=$("$cli" import "$card" --volume "$archive_id" 2>/dev/null)
    end=$(seconds)
    [ "$(json_field "$out" copied)" = 0 ] || { echo "bench_usb_import: a repeated import copied: $out" >&2; exit 1; }
    again_times+=("$(json_field "$out" copy_seconds)")
    again_command_times+=("$(python3 -c "print($end - $start)")")
    start=$(seconds)
    find "$card" "$mnt" -type f -printf '%s %p\n' >/dev/null
    end=$(seconds)
    find_times+=("$(python3 -c "print($end - $start)")")
  done

  fresh_disk
  start=$(seconds)
  cp -r "$card" "$mnt/Pictures"
  sync -f "$mnt"
  end=$(seconds)
  cp_times+=("$(python3 -c "print($end - $start)")")
  echo "round $round: import ${import_times[-1]} s (command ${command_times[-1]} s), cp ${cp_times[-1]} s;" \
       "again ${again_times[-1]} s (command ${again_command_times[-1]} s), find ${find_times[-1]} s"
done
python3 - "$total_mb" "$count" "${import_times[*]}" "${command_times[*]}" "${cp_times[*]}" "${again_times[*]}" \
  "${again_command_times[*]}" "${find_times[*]}" <<'EOF'
import statistics, sys
mb, count = float(sys.argv[1]), int(sys.argv[2])
i, ic, c, a, ac, f = (statistics.median(map(float, v.split())) for v in sys.argv[3:9])
first = c / i
again = a / f
print(f"import of {count} photos, {mb:.0f} MB: import {i:.2f} s ({mb / i:.0f} MB/s; whole command {ic:.2f} s), "
      f"cp -r + sync {c:.2f} s; ratio cp/import {first:.2f} (target >= 0.8) {'OK' if first >= 0.8 else 'BELOW TARGET'}")
print(f"repeated import: {a * 1000:.1f} ms (whole command {ac:.2f} s), find with sizes {f * 1000:.1f} ms; "
      f"ratio import/find {again:.2f} (target <= 2) {'OK' if again <= 2 else 'ABOVE TARGET'}")
EOF
