#!/usr/bin/env bash
# ombrisca-cli import of a generated camera card (a FAT32 image, loop-mounted
# where this machine allows it, else a plain folder) into an archive volume:
# photos and videos land in Pictures and Videos with the card's folders, an
# audio file stays behind, and the archive is catalogued. A second run copies
# nothing; a second card with another IMG_0001.JPG of the same size, and an
# earlier copy cut short, leave what is in the archive untouched and add the
# card's files under the next free name.
set -euo pipefail
cli="$(realpath "$1")"
source "$(dirname "${BASH_SOURCE[0]}")/smoke_lib.sh"
cli_profile cli_import
need_tools convert sqlite3 python3 cmp mkfs.vfat
q() { sqlite3 "$db" "$1"; }

mounts=()
loops=()
unmount_all() {
  for m in "${mounts[@]}"; do umount -l "$m" 2>/dev/null || true; done
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
}
trap 'unmount_all; cleanup' EXIT

# A card: FAT32 as cameras write it, through the kernel or FUSE.
card="$work/card"
mkdir -p "$card"
truncate -s 64M "$work/card.img"
mkfs.vfat -F 32 "$work/card.img" >/dev/null
if mount -o loop "$work/card.img" "$card" 2>/dev/null; then
  mounts+=("$card")
elif command -v fusefat >/dev/null && [ -c /dev/fuse ] && loop=$(losetup -f --show "$work/card.img" 2>/dev/null); then
  loops+=("$loop")
  fusefat -o rw+ "$loop" "$card" >/dev/null 2>&1 && mounts+=("$card") || echo "NOTE: no FAT mount here; the card is a folder"
else
  echo "NOTE: cannot loop-mount a disk image here; the card is a folder"
fi
make_photos "$card/DCIM/100MEDIA" 12 IMG_
printf 'not really a video' >"$card/DCIM/100MEDIA/MVI_0100.MOV"
mkdir -p "$card/MUSIC"
printf 'ID3' >"$card/MUSIC/track.mp3"

archive="$work/archive"
mkdir -p "$archive"
"$cli" index "$archive" --label Archivio >/dev/null || fail "index of the archive exited with $?"
archive_id="$(q "SELECT id FROM volumes WHERE scan_from = '$archive'")"

# --- 1. the first import ---
out="$("$cli" import "$card" 2>"$work/err")" || fail "import exited with $?: $(cat "$work/err")"
expect "$out" outcome=done volume_id="$archive_id" found=14 copied=13 skipped=1 errors=0
for i in 00000 00005 00011; do
  cmp -s "$card/DCIM/100MEDIA/IMG_$i.jpg" "$archive/Pictures/DCIM/100MEDIA/IMG_$i.jpg" \
    || fail "IMG_$i.jpg is not whole in the archive"
done
cmp -s "$card/DCIM/100MEDIA/MVI_0100.MOV" "$archive/Videos/DCIM/100MEDIA/MVI_0100.MOV" || fail "the video is missing"
[ ! -e "$archive/Pictures/MUSIC" ] && [ ! -e "$archive/Documents/MUSIC" ] || fail "the audio file was imported"
grep -q "Trovati 14 file. Copia in corso…" "$work/err" || fail "no listing status: $(cat "$work/err")"
grep -q "14/14 — copiati: 13, saltati: 1, errori: 0" "$work/err" || fail "no last status: $(cat "$work/err")"
[ "$(q "SELECT COUNT(*) FROM copies WHERE volume_id = $archive_id AND path LIKE 'Pictures/DCIM/100MEDIA/IMG_%'")" = 12 ] \
  || fail "the photos were not catalogued: $(q "SELECT path FROM copies WHERE volume_id = $archive_id")"

# --- 2. the same card again ---
out="$("$cli" import "$card" 2>/dev/null)" || fail "a second import exited with $?"
expect "$out" copied=0 skipped=14 errors=0

# --- 3. another card's IMG_00000.jpg, same size; a copy cut short ---
card2="$work/card2"
mkdir -p "$card2/DCIM/100MEDIA"
python3 - "$card/DCIM/100MEDIA/IMG_00000.jpg" "$card2/DCIM/100MEDIA/IMG_00000.jpg" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[-1] ^= 0xFF  # same size, other content
open(sys.argv[2], "wb").write(data)
PY
cp "$card/DCIM/100MEDIA/IMG_00003.jpg" "$card2/DCIM/100MEDIA/"
head -c 100 "$card/DCIM/100MEDIA/IMG_00003.jpg" >"$archive/Pictures/DCIM/100MEDIA/IMG_00003.jpg"
out="$("$cli" import "$card2" --volume "$archive_id" 2>/dev/null)" || fail "import of the second card exited with $?"
expect "$out" copied=2 skipped=0 errors=0
cmp -s "$card/DCIM/100MEDIA/IMG_00000.jpg" "$archive/Pictures/DCIM/100MEDIA/IMG_00000.jpg" \
  || fail "the first card's IMG_00000.jpg was replaced"
cmp -s "$card2/DCIM/100MEDIA/IMG_00000.jpg" "$archive/Pictures/DCIM/100MEDIA/IMG_00000 (1).jpg" \
  || fail "the second card's IMG_00000.jpg did not arrive beside it"
[ "$(stat -c %s "$archive/Pictures/DCIM/100MEDIA/IMG_00003.jpg")" = 100 ] || fail "the cut copy was touched"
cmp -s "$card/DCIM/100MEDIA/IMG_00003.jpg" "$archive/Pictures/DCIM/100MEDIA/IMG_00003 (1).jpg" \
  || fail "the whole IMG_00003.jpg did not arrive beside the cut one"
[ -z "$(find "$archive" -name '*.ombrisca-part')" ] || fail "a temporary file was left"

# --- 4. usage and errors ---
rc=0; "$cli" import >/dev/null 2>&1 || rc=$?
[ "$rc" = 1 ] || fail "import without a source exited with $rc"
mkdir -p "$work/archive2"
"$cli" index "$work/archive2" --label Secondo >/dev/null || fail "index of a second archive exited with $?"
rc=0; "$cli" import "$card" >/dev/null 2>"$work/err" || rc=$?
[ "$rc" = 1 ] && grep -q "more than one archive volume" "$work/err" || fail "two archives without --volume: $rc $(cat "$work/err")"
echo "cli import smoke: ok"
