#!/usr/bin/env bash
# Thumbnails at 200 pixels, warm cache, all in one run:
#  (a) pictures: COUNT 12-megapixel JPEGs and COUNT/10 HEIC photos through
#      the program's helper client (thumb_throughput: one helper process,
#      many requests outstanding) against vipsthumbnail over the same files
#      with the same width and quality, as many at once as there are cores.
#      Target: at least 0.80 of vipsthumbnail's pictures per second.
#  (b) PDFs (first page) through the client against pdftoppm, both as many
#      at once as there are cores.
#  (c) video frames through the batch helper's watch mode against one
#      direct ffmpeg frame grab per file.
#  (d) one PDF thumbnail on demand, one request at a time through the
#      client (its PDF helper started by an earlier request) against one
#      pdftoppm -singlefile -jpeg -scale-to 200 run, alternating, medians.
#      Target: at least 0.60 of pdftoppm's speed (pdftoppm's time / ours).
#  The helper's peak memory over the pictures, from /usr/bin/time -v.
#
# usage: bench_thumbs.sh APP_DIR THUMB_THROUGHPUT [COUNT]
#        bench_thumbs.sh --pdf-latency APP_DIR THUMB_THROUGHPUT [ROUNDS [ONCE_PDF_HELPER]]
#   APP_DIR holds ombrisca-thumb and ombrisca-pdf; COUNT defaults to 2000.
#   --pdf-latency runs (d) alone, ROUNDS rounds (default 41); with
#   ONCE_PDF_HELPER (say, an older build's ombrisca-pdf), a third side in
#   each round runs that helper once per request.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/media_corpus_lib.sh"

readonly kTarget=0.80
readonly kLatencyTarget=0.60
fail() {
  echo "bench_thumbs: $*" >&2
  exit 1
}
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r >= t) ? "met" : "NOT met" }'; }
# (d): prints one summary line; $1 work folder, $2 driver, $3 PDF helper,
# $4 rounds, $5 optional once-per-request PDF helper.
pdf_latency() {
  local work=$1 result ratio
  write_pdf "$work/on-demand.pdf"
  result=$("$2" --latency "$3" "$work/on-demand.pdf" 200 "$4" "$work/latency" ${5:+"$5"}) || fail "latency: $result"
  ratio=$(jq -r .ratio <<<"$result")
  printf '(d) one PDF on demand  ours %s ms   pdftoppm %s ms   ratio %s (target >= %s: %s)   first request %s ms' \
    "$(jq -r .ours_ms <<<"$result")" "$(jq -r .pdftoppm_ms <<<"$result")" "$ratio" "$kLatencyTarget" \
    "$(verdict "$ratio" "$kLatencyTarget")" "$(jq -r .first_ms <<<"$result")"
  if [ -n "${5:-}" ]; then
    printf '   once per request %s ms (ratio %s)' "$(jq -r .once_ms <<<"$result")" "$(jq -r .once_ratio <<<"$result")"
  fi
  printf '   (medians of %s rounds)\n' "$4"
}
if [ "${1:-}" = --pdf-latency ]; then
  [ $# -ge 3 ] && [ $# -le 5 ] || fail "usage: bench_thumbs.sh --pdf-latency APP_DIR THUMB_THROUGHPUT [ROUNDS [ONCE_PDF_HELPER]]"
  for tool in pdftoppm jq; do command -v "$tool" >/dev/null || fail "$tool is not installed"; done
  [ -x "$2/ombrisca-pdf" ] && [ -x "$3" ] || fail "$2/ombrisca-pdf or $3 is not executable"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  pdf_latency "$work" "$(realpath "$3")" "$(realpath "$2")/ombrisca-pdf" "${4:-41}" ${5:+"$(realpath "$5")"}
  exit 0
fi
[ $# -ge 2 ] && [ $# -le 3 ] || fail "usage: bench_thumbs.sh APP_DIR THUMB_THROUGHPUT [COUNT]"
app=$(realpath "$1")
driver=$(realpath "$2")
count=${3:-2000}
heics=$((count / 10))
pdfs=$((count / 10))
videos=$((count / 40))
for tool in "$app/ombrisca-thumb" "$app/ombrisca-pdf" "$driver"; do
  [ -x "$tool" ] || fail "$tool is not executable"
done
for tool in vips vipsthumbnail pdftoppm ffmpeg heif-enc convert; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done
[ -x /usr/bin/time ] || fail "/usr/bin/time is not installed"
cores=$(nproc)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/out_ref" "$work/out_ours"
now() { date +%s.%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.1f", n / s }'; }

echo "making $count JPEGs (12 MP), $heics HEIC, $pdfs PDFs, $videos videos"
make_seed_media "$work/seed"
for ((i = 0; i < count; i++)); do
  copy_distinct "$work/seed/photo$((i % 10)).jpg" "$work/in/p$(printf '%05d' "$i").jpg" "$i"
done
for ((i = 0; i < heics; i++)); do cp "$work/seed/heic$((i % 2)).heic" "$work/in/h$(printf '%05d' "$i").heic"; done
for ((i = 0; i < pdfs; i++)); do cp "$work/seed/doc.pdf" "$work/in/d$(printf '%05d' "$i").pdf"; done
for ((i = 0; i < videos; i++)); do cp "$work/seed/clip.mp4" "$work/in/v$(printf '%05d' "$i").mp4"; done

find "$work/in" -name '*.jpg' -o -name '*.heic' | sort >"$work/pictures.txt"
find "$work/in" -name '*.pdf' | sort >"$work/pdfs.txt"
pictures=$(wc -l <"$work/pictures.txt")
cat "$work/in"/* >/dev/null # warm cache

# (a) pictures. Reference: vipsthumbnail, width 200, JPEG quality 82 without
# metadata, in batches over every core.
ref_pics() {
  rm -rf "$work/out_ref" && mkdir -p "$work/out_ref"
  xargs -P "$cores" -n 50 vipsthumbnail -s 200x -o "$work/out_ref/%s.jpg[Q=82,strip]" <"$work/pictures.txt"
}
t0=$(now); ref_pics; t1=$(now)
ref_seconds=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
[ "$(find "$work/out_ref" -name '*.jpg' | wc -l)" -eq "$pictures" ] || fail "vipsthumbnail missed pictures"

ours=$("$driver" "$app/ombrisca-thumb" "$app/ombrisca-pdf" "$work/out_ours" "$work/pictures.txt") || fail "ours: $ours"
ours_seconds=$(jq -r .seconds <<<"$ours")
echo "pictures: vipsthumbnail ${ref_seconds}s, ours $ours"

# The helper alone under GNU time, for its peak memory over the same work.
awk -v out="$work/out_ours" '{ printf "%s\t%s/m%d.jpg\t200\n", $0, out, NR }' "$work/pictures.txt" \
  | /usr/bin/time -v -o "$work/time.txt" "$app/ombrisca-thumb" >"$work/replies.txt"
helper_ok=$(grep -c '^OK' "$work/replies.txt" || true)
[ "$helper_ok" -eq "$pictures" ] || fail "helper alone: $helper_ok of $pictures OK"
rss_kb=$(sed -n 's/.*Maximum resident set size (kbytes): *//p' "$work/time.txt")

# (b) PDFs.
t0=$(now)
xargs -P "$cores" -I{} sh -c 'pdftoppm -jpeg -jpegopt quality=82 -f 1 -l 1 -scale-to-x 200 -scale-to-y -1 -singlefile "$1" "$2/$(basename "$1" .pdf)"' _ {} "$work/out_ref" <"$work/pdfs.txt"
t1=$(now)
pdf_ref=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
pdf_ours=$("$driver" "$app/ombrisca-thumb" "$app/ombrisca-pdf" "$work/out_ours/pdf" "$work/pdfs.txt") || fail "pdf: $pdf_ours"
pdf_ours_seconds=$(jq -r .seconds <<<"$pdf_ours")

# (c) video frames: one job file for the batch helper against ffmpeg per file.
t0=$(now)
for f in "$work/in"/v*.mp4; do
  ffmpeg -loglevel error -y -ss 0 -i "$f" -vframes 1 -vf scale=200:200:force_original_aspect_ratio=decrease \
    -q:v 5 "$work/out_ref/$(basename "$f").jpg"
done
t1=$(now)
vid_ref=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
mkdir -p "$work/queue" "$work/out_ours/vid"
ffmpeg_path=$(command -v ffmpeg)
for f in "$work/in"/v*.mp4; do
  printf 'vid\t%s\t%s\t200\t%s\n' "$f" "$work/out_ours/vid/$(basename "$f").jpg" "$ffmpeg_path"
done >"$work/queue/job_1.tsv.tmp"
t0=$(now)
"$app/ombrisca-pdf" --watch "$work/queue" >"$work/vid_replies.txt" 2>/dev/null &
watcher=$!
mv "$work/queue/job_1.tsv.tmp" "$work/queue/job_1.tsv"
tries=0
until [ "$(wc -l <"$work/vid_replies.txt")" -ge "$videos" ]; do
  tries=$((tries + 1))
  [ "$tries" -le 6000 ] || { kill "$watcher"; fail "batch helper answered $(wc -l <"$work/vid_replies.txt") of $videos"; }
  sleep 0.01
done
t1=$(now)
kill "$watcher" 2>/dev/null || true
wait "$watcher" 2>/dev/null || true
vid_ours=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
vid_ok=$(grep -c '^OK' "$work/vid_replies.txt" || true)
[ "$vid_ok" -eq "$videos" ] || fail "batch helper: $vid_ok of $videos frames OK"

pic_ratio=$(ratio "$ref_seconds" "$ours_seconds")
echo
echo "== summary ($pictures pictures: $count JPEG 12 MP + $heics HEIC; $pdfs PDFs; $videos videos; $cores cores)"
printf '(a) pictures  ours %s/s   vipsthumbnail %s/s   ratio %s (target >= %s: %s)\n' \
  "$(rate "$pictures" "$ours_seconds")" "$(rate "$pictures" "$ref_seconds")" "$pic_ratio" "$kTarget" \
  "$(verdict "$pic_ratio" "$kTarget")"
printf '(b) PDFs      ours %s/s   pdftoppm %s/s        ratio %s\n' \
  "$(rate "$pdfs" "$pdf_ours_seconds")" "$(rate "$pdfs" "$pdf_ref")" "$(ratio "$pdf_ref" "$pdf_ours_seconds")"
printf '(c) videos    ours %s/s   ffmpeg %s/s          ratio %s\n' \
  "$(rate "$videos" "$vid_ours")" "$(rate "$videos" "$vid_ref")" "$(ratio "$vid_ref" "$vid_ours")"
pdf_latency "$work" "$driver" "$app/ombrisca-pdf" 41
printf 'helper peak memory over the pictures: %.1f MiB\n' "$(awk -v k="$rss_kb" 'BEGIN { print k / 1024 }')"
