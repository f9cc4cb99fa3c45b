#!/usr/bin/env bash
# ombrisca-cli thumbs on 2,000 pictures, 50 videos and 50 PDFs: a stop after
# a few files makes nothing, a whole run fills the cache, the next run finds
# nothing to do in under a second, and a file that no producer can read is
# given up after its third failure and listed by issues-list.
set -euo pipefail
cli="$(realpath "$1")"
source "$(dirname "$0")/smoke_lib.sh"
cli_profile ombrisca-thumbs
need_tools convert ffmpeg python3
photos="$OMBRISCA_HOME/Pictures"

make_photos "$photos" 2000 p
for i in $(seq 1 50); do
  ffmpeg -loglevel error -f lavfi -i "color=c=0x$(printf '%02x' $((i * 5)))4080:size=64x48:rate=5" -t 0.4 \
    "$photos/v$i.mp4"
done
python3 - "$photos" <<'PY'
import sys
page = b"""%PDF-1.4
1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj
2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj
3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R >> endobj
4 0 obj << /Length 22 >> stream
4 w 20 20 m 180 80 l S
endstream endobj
trailer << /Root 1 0 R /Size 5 >>
%%EOF
"""
for i in range(50):
    open("%s/d%02d.pdf" % (sys.argv[1], i), "wb").write(page + b"%% copy %d\n" % i)
PY
# Looks like a JPEG to the scanner, decodes for no one.
printf '\xff\xd8\xff\xe0 not a picture' >"$photos/broken.jpg"

"$cli" index "$photos" >"$work/index.json" 2>"$work/index.err" || fail "index: $(cat "$work/index.err")"
expect "$(cat "$work/index.json")" files=2101

cache_count() { find "$OMBRISCA_DATA_DIR/thumbnails" -name '*.jpg' -size +0 2>/dev/null | wc -l; }

out=$("$cli" thumbs --stop-after 10 2>"$work/stop.err") || fail "thumbs --stop-after: $(cat "$work/stop.err")"
expect "$out" stopped=True generated=0 total=2101
[ "$(cache_count)" -eq 0 ] || fail "a run stopped during its walk made thumbnails"

out=$("$cli" thumbs 2>"$work/run.err") || fail "thumbs: $(cat "$work/run.err")"
expect "$out" stopped=False total=2101 processed=2101 generated=2100 skipped=1
[ "$(cache_count)" -eq 2100 ] || fail "$(cache_count) thumbnails in the cache, expected 2100"
grep -q '^thumbs: 2000/2101 ' "$work/run.err" || fail "no progress lines: $(tail -3 "$work/run.err")"
[ -z "$(ls -A "$OMBRISCA_DATA_DIR/pdf_queue")" ] || fail "job files left in the queue"
# A thumbnail of each kind is a JPEG.
for name in p00007.jpg v3.mp4 d04.pdf; do
  hash=$("$cli" hash "$photos/$name" | cut -d' ' -f1)
  head -c 2 "$OMBRISCA_DATA_DIR/thumbnails/${hash:0:2}/$hash.jpg" | od -An -tx1 | grep -q 'ff d8' \
    || fail "no JPEG thumbnail for $name"
done

start=$(date +%s%N)
out=$("$cli" thumbs 2>/dev/null) || fail "second thumbs run"
ms=$((($(date +%s%N) - start) / 1000000))
expect "$out" generated=0 already_present=2100 skipped=1
[ "$ms" -lt 1000 ] || fail "the run with nothing to do took $ms ms"
echo "second run: $ms ms"

"$cli" thumbs >/dev/null 2>&1 || fail "third thumbs run"
issues=$("$cli" issues-list) || fail "issues-list"
[ "$(wc -l <<<"$issues")" -eq 1 ] || fail "issues: $issues"
expect "$issues" name=broken.jpg reason=pregenFail path="$photos/broken.jpg"
out=$("$cli" thumbs 2>/dev/null) || fail "fourth thumbs run"
expect "$out" failed_for_good=1 skipped=0
echo "OK"
