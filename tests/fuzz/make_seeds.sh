#!/usr/bin/env bash
# Writes small seed corpora for the fuzz harnesses: tool-made photos with EXIF
# and GPS (JPEG, TIFF, PNG, WebP, HEIC) cut to their first 128 KiB, and videos
# with a creation time (MP4, MOV) cut to their first 64 KiB.
#   usage: make_seeds.sh OUT_DIR    (creates OUT_DIR/exif and OUT_DIR/mp4)
set -euo pipefail
out="${1:?usage: make_seeds.sh OUT_DIR}"
for tool in exiftool convert heif-enc ffmpeg; do
  command -v "$tool" >/dev/null || { echo "make_seeds.sh: $tool is needed" >&2; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out/exif" "$out/mp4"

for ext in jpg tif png webp; do
  convert -size 48x32 gradient:red-blue "$work/seed.$ext"
done
heif-enc -o "$work/seed.heic" "$work/seed.png" >/dev/null
exiftool -q -overwrite_original -DateTimeOriginal='2019:07:04 18:15:00' -ModifyDate='2018:01:02 03:04:05' \
  -GPSLatitude=45.5 -GPSLatitudeRef=S -GPSLongitude=9.25 -GPSLongitudeRef=W \
  "$work"/seed.{jpg,tif,png,webp,heic}
# A big-endian TIFF too, since the byte order changes every field read.
convert -size 48x32 gradient:red-blue -endian MSB "$work/seed-mm.tif"
exiftool -q -overwrite_original -DateTimeOriginal='2019:07:04 18:15:00' -GPSLatitude=1 -GPSLatitudeRef=N \
  "$work/seed-mm.tif"
for f in "$work"/seed.{jpg,tif,png,webp,heic} "$work/seed-mm.tif"; do
  head -c 131072 "$f" >"$out/exif/$(basename "$f")"
done

for name in clip.mp4 clip.mov; do
  ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=64x48:rate=5 -t 1 -c:v mpeg4 \
    -metadata creation_time=2019-07-04T18:15:00Z -movflags +faststart -y "$work/$name"
  head -c 65536 "$work/$name" >"$out/mp4/$name"
done
# The video heads are ISO-BMFF too, and reach the same EXIF reader.
cp "$out"/mp4/* "$out/exif/"
ls -l "$out/exif" "$out/mp4"
