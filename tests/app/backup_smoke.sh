#!/usr/bin/env bash
# Backups to real second filesystems: an ext4 and a FAT32 image, loop-mounted.
# ombrisca-cli catalogues a photo folder of the profile, the mounted disk is
# made a backup volume and `backup` brings every file there, whole and
# recorded. The disk mounted elsewhere is the same volume and a rerun copies
# and writes nothing; on FAT32 two names that differ by case both arrive and a
# file over 4 GiB is refused before any byte; a run killed halfway leaves no
# half file and a rerun completes it. Skips (77) where loop mounts are not
# permitted. FAT32 goes through FUSE's driver (fusefat) where the kernel has
# none of its own.
set -euo pipefail
cli="$(realpath "$1")"
work="$(mktemp -d)"
source "$(dirname "${BASH_SOURCE[0]}")/smoke_lib.sh"
export OMBRISCA_DATA_DIR="$work/data" OMBRISCA_HOME="$work/home"
log="$OMBRISCA_DATA_DIR/ombrisca.log"
db="$OMBRISCA_DATA_DIR/ombrisca.db"
mkdir -p "$OMBRISCA_HOME/Pictures"
for tool in mkfs.ext4 mkfs.vfat mount umount sqlite3 python3 cmp; do
  command -v "$tool" >/dev/null || fail "$tool is needed (e2fsprogs, dosfstools, mount, sqlite3)"
done
q() { sqlite3 "$db" "$1"; }

mounts=()
loops=()
unmount_all() {
  for m in "${mounts[@]}"; do umount -l "$m" 2>/dev/null || true; done
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
}
trap 'unmount_all; cleanup' EXIT
# try_mount IMAGE POINT: loop-mounts; fails when this machine does not allow
# it (no root, no loop devices, no driver for the filesystem).
try_mount() {
  mkdir -p "$2"
  mount -o loop "$1" "$2" 2>"$work/mount.err" || return 1
  mounts+=("$2")
}
# fuse_mount_fat IMAGE POINT: FAT through FUSE, from a loop device named as
# the mount's source, so that the disk is a drive as a kernel mount's would
# be; fails where there is no FUSE or no fusefat.
fuse_mount_fat() {
  local loop
  command -v fusefat >/dev/null && [ -c /dev/fuse ] \
    || { echo "no fusefat (FUSE) to mount it with either" >"$work/mount.err"; return 1; }
  loop=$(losetup -f --show "$1" 2>"$work/mount.err") || return 1
  loops+=("$loop")
  mkdir -p "$2"
  fusefat -o rw+,fsname="$loop" "$loop" "$2" >/dev/null 2>"$work/mount.err" || return 1
  mounts+=("$2")
}
# mount_image IMAGE POINT: the same, or skips the whole script.
mount_image() {
  try_mount "$1" "$2" || { echo "SKIP: cannot loop-mount a disk image here: $(head -1 "$work/mount.err")"; exit 77; }
}
# json_field LINE KEY
json_field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1]).get(sys.argv[2]))' "$1" "$2"; }
# Distinct photos: a JPEG-looking head and a unique body.
make_files() { # make_files DIR COUNT PREFIX SIZE
  python3 - "$@" <<'EOF'
import os, sys
folder, count, prefix, size = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
os.makedirs(folder, exist_ok=True)
for i in range(count):
    body = ("%s/%s/%d;" % (folder, prefix, i)).encode()
    with open(os.path.join(folder, "%s%05d.jpg" % (prefix, i)), "wb") as f:
        f.write(b"\xff\xd8\xff\xe0" + (body * (size // len(body) + 1))[:size])
EOF
}
# every_file_whole SOURCE_DIR DEST_DIR: each source file has a byte-identical
# twin under the same relative path.
every_file_whole() {
  (cd "$1" && find . -type f) | while read -r f; do
    cmp -s "$1/$f" "$2/$f" || fail "$f is not whole on the backup disk"
  done
}

make_files "$OMBRISCA_HOME/Pictures/Trip" 40 trip 20000
make_files "$OMBRISCA_HOME/Pictures" 10 home 300000
"$cli" index "$OMBRISCA_HOME/Pictures" >/dev/null

# --- ext4 -----------------------------------------------------------------
truncate -s 64M "$work/ext4.img"
mkfs.ext4 -q -F "$work/ext4.img"
mount_image "$work/ext4.img" "$work/mnt1"
line="$("$cli" index "$work/mnt1" --label Backup)"
disk_id="$(json_field "$line" volume_id)"
"$cli" volume-set "$disk_id" --backup "$work/mnt1/Backup" >/dev/null
[ "$(q "SELECT backup_path FROM volumes WHERE id = $disk_id")" = /Backup ] || fail "backup folder not stored drive-less"
out="$("$cli" backup "$disk_id")"
[ "$(json_field "$out" copied)" = 50 ] || fail "first backup: $out"
[ "$(json_field "$out" at_risk_after)" = 0 ] || fail "files still at risk: $out"
every_file_whole "$OMBRISCA_HOME/Pictures" "$work/mnt1/Backup/Pictures"
[ "$(q "SELECT COUNT(*) FROM copies WHERE volume_id = $disk_id AND status = 0")" = 50 ] || fail "rows not recorded"
echo "ext4: 50 files copied whole and recorded, none at risk"

# The same disk at another mount point: recognised, nothing to do.
umount "$work/mnt1"
mount_image "$work/ext4.img" "$work/elsewhere"
out="$("$cli" backup "$disk_id")"
[ "$(json_field "$out" copied)" = 0 ] && [ "$(json_field "$out" rows_written)" = 0 ] \
  && [ "$(json_field "$out" present)" = 50 ] || fail "rerun at another mount point: $out"
echo "ext4 remounted elsewhere: recognised, 0 copied, 0 rows written"

# Killed halfway: no half file under a real name; a rerun completes it.
make_files "$OMBRISCA_HOME/Pictures/Many" 1500 many 6000
"$cli" index "$OMBRISCA_HOME/Pictures" >/dev/null
"$cli" backup "$disk_id" >"$work/killed.out" 2>&1 &
pid=$!
for _ in $(seq 200); do
  [ "$(find "$work/elsewhere/Backup/Pictures/Many" -type f 2>/dev/null | wc -l)" -ge 200 ] && break
  sleep 0.02
done
kill -9 "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
pid=""
out="$("$cli" backup "$disk_id")"
[ "$(json_field "$out" errors)" = 0 ] && [ "$(json_field "$out" at_risk_after)" = 0 ] || fail "rerun after kill: $out"
every_file_whole "$OMBRISCA_HOME/Pictures" "$work/elsewhere/Backup/Pictures"
[ "$(find "$work/elsewhere/Backup" -type f | wc -l)" = 1550 ] || fail "not every file once: $(find "$work/elsewhere/Backup" -type f | wc -l)"
[ "$(q "PRAGMA integrity_check")" = ok ] || fail "catalogue integrity"
echo "killed mid-run: rerun completed 1550 files, each once and whole; catalogue intact"
# The many small files leave the profile; the rescan runs while the ext4 disk
# is still connected, so that each volume is scanned where it is.
rm -rf "$OMBRISCA_HOME/Pictures/Many"
"$cli" scan --full >/dev/null
umount "$work/elsewhere"

# --- FAT32 ----------------------------------------------------------------
truncate -s 64M "$work/fat.img"
mkfs.vfat -F 32 "$work/fat.img" >/dev/null
fat_driver="the kernel's vfat"
if ! try_mount "$work/fat.img" "$work/fat"; then
  kernel_said=$(head -1 "$work/mount.err")
  fat_driver="fusefat (FUSE)"
  if ! fuse_mount_fat "$work/fat.img" "$work/fat"; then
    echo "FAT32 skipped: this kernel cannot mount it here ($kernel_said), and $(head -1 "$work/mount.err")"
    echo "backup smoke ok"
    exit 0
  fi
fi
# Two names that differ by case only, and a file FAT32 cannot hold.
mkdir -p "$OMBRISCA_HOME/Pictures/Case"
printf 'lower case content' >"$OMBRISCA_HOME/Pictures/Case/a.jpg"
printf 'UPPER CASE CONTENT!' >"$OMBRISCA_HOME/Pictures/Case/A.jpg"
truncate -s 4100M "$OMBRISCA_HOME/Pictures/huge.mp4"
"$cli" index "$OMBRISCA_HOME/Pictures" >/dev/null
line="$("$cli" index "$work/fat" --label Fat)"
fat_id="$(json_field "$line" volume_id)"
"$cli" volume-set "$fat_id" --backup "$work/fat/Backup" >/dev/null
rc=0
out="$("$cli" backup "$fat_id" 2>"$work/fat.err")" || rc=$?
[ "$rc" = 1 ] || fail "a refused file must fail the run: rc=$rc $out"
[ "$(json_field "$out" errors)" = 1 ] && [ "$(json_field "$out" at_risk_after)" = 1 ] || fail "FAT32 run: $out"
grep -q "huge.mp4" "$work/fat.err" || fail "no message about the large file: $(cat "$work/fat.err")"
[ ! -e "$work/fat/Backup/Pictures/huge.mp4" ] || fail "a part of the large file reached the disk"
[ -z "$(find "$work/fat/Backup" -name '*.ombrisca-part')" ] || fail "a partial file was left"
[ "$(find "$work/fat/Backup/Pictures/Case" -type f | wc -l)" = 2 ] || fail "both case names must arrive: $(ls "$work/fat/Backup/Pictures/Case")"
cat "$work/fat/Backup/Pictures/Case/"* | grep -q "UPPER CASE CONTENT" || fail "second name lost"
echo "FAT32 through $fat_driver: both case names arrived, the 4 GiB file was refused before any byte"

echo "backup smoke ok"
