#!/usr/bin/env bash
# ombrisca-cli hash and meta on tool-made files: the sha256sum-like listing
# keeps going past unreadable paths and says so in its exit code, and meta
# prints one JSON object per file with what the name, EXIF block and MP4
# header tell.
set -euo pipefail
cli="$(realpath "$1")"
work="$(mktemp -d)"
trap 'chmod -R u+rwx "$work" 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
for tool in exiftool convert ffmpeg python3; do
  command -v "$tool" >/dev/null || fail "$tool is needed (exiftool: libimage-exiftool-perl, convert: imagemagick)"
done
# Local times below are computed in the same zone as the program's.
export TZ="EST5EDT,M3.2.0,M11.1.0"
cd "$work"

# --- hash ---
printf '' >empty.bin
printf 'abc' >abc.bin
mkdir folder
bad=(missing.bin folder)
if [ "$(id -u)" -ne 0 ]; then
  printf 'x' >locked.bin && chmod 000 locked.bin && bad+=(locked.bin)
fi
rc=0
"$cli" hash empty.bin "${bad[@]}" abc.bin >out 2>err || rc=$?
[ "$rc" -eq 1 ] || fail "hash with unreadable paths exited with $rc, expected 1"
printf '5feceb66ffc86f38d952  empty.bin\n851ca7a5e2d4bce908ce  abc.bin\n' | cmp -s - out \
  || fail "hash output: $(cat out)"
for path in "${bad[@]}"; do
  grep -q "^ombrisca-cli: .*$path" err || fail "no error line for $path: $(cat err)"
done
"$cli" hash abc.bin >/dev/null || fail "hash of a readable file did not exit 0"

# --- meta ---
convert -size 32x24 xc:gray photo.jpg
exiftool -q -overwrite_original -DateTimeOriginal='2019:07:04 18:15:00' \
  -GPSLatitude=45.5 -GPSLatitudeRef=S -GPSLongitude=9.25 -GPSLongitudeRef=E photo.jpg
convert -size 32x24 xc:gray IMG_20190704_181500.jpg
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=64x48:rate=5 -t 1 -c:v mpeg4 \
  -metadata creation_time=2019-07-04T18:15:00Z -movflags +faststart -y clip.mp4
printf 'notes\n' >notes.txt
"$cli" meta photo.jpg IMG_20190704_181500.jpg clip.mp4 notes.txt >meta.jsonl || fail "meta exited with $?"

python3 - meta.jsonl <<'EOF' || fail "meta JSON lines"
import json, sys, time
lines = [json.loads(l) for l in open(sys.argv[1])]
assert [l["path"] for l in lines] == ["photo.jpg", "IMG_20190704_181500.jpg", "clip.mp4", "notes.txt"], lines
photo, named, clip, notes = lines
local_ms = lambda *t: int(time.mktime(t + (0, 0, -1)) * 1000)
none = {"dateTaken": None, "lat": None, "lng": None}
checks = [
    (photo["class"], "photo"),
    (photo["exif"], {"dateTaken": local_ms(2019, 7, 4, 18, 15, 0), "lat": -45.5, "lng": 9.25}),
    (photo["date_from_name"], None),
    (named["class"], "photo"),
    (named["date_from_name"], local_ms(2019, 7, 4, 0, 0, 0)),
    (named["exif"], none),
    (clip["class"], "video"),
    (clip["mp4_creation"], 1562264100000),
    (notes["class"], "unsupported"),
    (notes["exif"], none),
    (notes["date_from_name"], None),
    (notes["mp4_creation"], None),
]
for got, want in checks:
    assert got == want, (got, want, lines)
EOF
echo "1 passed, 0 failed"
