#!/usr/bin/env bash
# The thumbnail pre-generation against the tools one would otherwise run,
# warm cache, in one run:
#  (a) a pre-generation (pregen_run, the program's own run with its batch
#      helper) over COUNT 12-megapixel JPEGs, COUNT/10 HEIC photos, COUNT/10
#      PDFs and COUNT/40 videos, against vipsthumbnail over the pictures,
#      pdftoppm over the PDFs and one FFmpeg frame grab per video, each tool
#      as many at once as there are cores. Target: at least 0.80 of the
#      tools' speed overall (their time / ours), and 0.60 for the PDFs alone
#      (a run over a catalogue of the PDFs only against pdftoppm over them).
#  (b) the longest time the run kept its event loop from running (a 2 ms
#      timer beside it). Target: below 50 ms.
# Sides alternate over ROUNDS rounds (default 3); medians.
#
# usage: bench_pregen.sh APP_DIR PREGEN_RUN [COUNT [ROUNDS]]
#   APP_DIR holds ombrisca-cli and ombrisca-pdf; COUNT defaults to 2000.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/media_corpus_lib.sh"
app=$(realpath "$1")
driver=$(realpath "$2")
count=${3:-2000}
rounds=${4:-3}
heics=$((count / 10))
pdfs=$((count / 10))
videos=$((count / 40))
readonly kTarget=0.80 kPdfTarget=0.60 kStallMs=50
fail() {
  echo "bench_pregen: $*" >&2
  exit 1
}
for tool in vips vipsthumbnail pdftoppm ffmpeg heif-enc jq; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done
cores=$(nproc)
# The catalogue's volumes must lie on the root filesystem to be found.
work=$(mktemp -d -t bench_pregen.XXXXXX)
trap 'rm -rf "$work"' EXIT
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f\n", b - a }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r >= t) ? "met" : "NOT met" }'; }

all="$work/all/home/Pictures"
pdfonly="$work/pdf/home/Documents"
mkdir -p "$all" "$pdfonly" "$work/seed"
echo "making $count JPEGs (12 MP), $heics HEIC, $pdfs PDFs, $videos videos"
make_seed_media "$work/seed"
for ((i = 0; i < count; i++)); do
  copy_distinct "$work/seed/photo$((i % 10)).jpg" "$all/p$(printf '%05d' "$i").jpg" "$i"
done
for ((i = 0; i < heics; i++)); do
  copy_distinct "$work/seed/heic$((i % 2)).heic" "$all/h$(printf '%05d' "$i").heic" "$i"
done
for ((i = 0; i < pdfs; i++)); do
  { cat "$work/seed/doc.pdf"; printf '%% copy %08d\n' "$i"; } >"$all/d$(printf '%05d' "$i").pdf"
  cp "$all/d$(printf '%05d' "$i").pdf" "$pdfonly/"
done
for ((i = 0; i < videos; i++)); do
  copy_distinct "$work/seed/clip.mp4" "$all/v$(printf '%05d' "$i").mp4" "$i"
done
find "$all" -name '*.jpg' -o -name '*.heic' | sort >"$work/pictures.txt"
find "$all" -name '*.pdf' | sort >"$work/pdfs.txt"
find "$all" -name '*.mp4' | sort >"$work/videos.txt"

profile() { export OMBRISCA_DATA_DIR="$work/$1/data" OMBRISCA_HOME="$work/$1/home"; }
profile all
"$app/ombrisca-cli" index "$all" >/dev/null 2>&1 || fail "index of the pictures failed"
profile pdf
"$app/ombrisca-cli" index "$pdfonly" >/dev/null 2>&1 || fail "index of the PDFs failed"
cat "$all"/* >/dev/null # warm cache

ours() { # ours PROFILE: one run on an empty cache; prints its JSON line
  profile "$1"
  rm -rf "$OMBRISCA_DATA_DIR/thumbnails"
  "$driver" "$app/ombrisca-pdf" 2>/dev/null
}
ref_pictures() {
  xargs -P "$cores" -n 50 vipsthumbnail -s 200x -o "$work/ref/%s.jpg[Q=82,strip]" <"$work/pictures.txt"
}
ref_pdfs() {
  xargs -P "$cores" -I{} sh -c 'pdftoppm -jpeg -jpegopt quality=82 -f 1 -l 1 -scale-to-x 200 -scale-to-y -1 -singlefile "$1" "$2/$(basename "$1" .pdf)"' _ {} "$work/ref" <"$work/pdfs.txt"
}
ref_videos() {
  xargs -P "$cores" -I{} sh -c 'ffmpeg -loglevel error -y -ss 0 -i "$1" -vframes 1 -vf scale=200:200:force_original_aspect_ratio=decrease -q:v 5 "$2/$(basename "$1").jpg"' _ {} "$work/ref" <"$work/videos.txt"
}
files=$((count + heics + pdfs + videos))
: >"$work/ours_all" && : >"$work/ours_pdf" && : >"$work/ref_all" && : >"$work/ref_pdf" && : >"$work/stall"
for ((round = 1; round <= rounds; round++)); do
  rm -rf "$work/ref" && mkdir -p "$work/ref"
  t0=$(now); ref_pictures; ref_pdfs; ref_videos; since "$t0" >>"$work/ref_all"
  made=$(find "$work/ref" -name '*.jpg' | wc -l)
  [ "$made" -eq "$files" ] || fail "the tools made $made of $files thumbnails"
  result=$(ours all) || fail "our run: $result"
  [ "$(jq -r .generated <<<"$result")" -eq "$files" ] || fail "our run made too few: $result"
  jq -r .seconds <<<"$result" >>"$work/ours_all"
  jq -r .max_stall_ms <<<"$result" >>"$work/stall"
  echo "round $round: tools $(tail -1 "$work/ref_all") s, ours $result"

  rm -rf "$work/ref" && mkdir -p "$work/ref"
  t0=$(now); ref_pdfs; since "$t0" >>"$work/ref_pdf"
  result=$(ours pdf) || fail "our PDF run: $result"
  [ "$(jq -r .generated <<<"$result")" -eq "$pdfs" ] || fail "our PDF run made too few: $result"
  jq -r .seconds <<<"$result" >>"$work/ours_pdf"
  echo "round $round: PDFs: pdftoppm $(tail -1 "$work/ref_pdf") s, ours $(jq -r .seconds <<<"$result") s"
done

ref_all=$(median <"$work/ref_all"); ours_all=$(median <"$work/ours_all")
ref_pdf=$(median <"$work/ref_pdf"); ours_pdf=$(median <"$work/ours_pdf")
stall=$(median <"$work/stall"); worst=$(sort -g "$work/stall" | tail -1)
r_all=$(ratio "$ref_all" "$ours_all"); r_pdf=$(ratio "$ref_pdf" "$ours_pdf")
echo
printf '(a) %d files: tools %s s, ours %s s, ratio %s (target >= %s: %s)\n' "$files" "$ref_all" "$ours_all" \
  "$r_all" "$kTarget" "$(verdict "$r_all" "$kTarget")"
printf '    %d PDFs: pdftoppm %s s, ours %s s, ratio %s (target >= %s: %s)\n' "$pdfs" "$ref_pdf" "$ours_pdf" \
  "$r_pdf" "$kPdfTarget" "$(verdict "$r_pdf" "$kPdfTarget")"
printf '(b) longest event-loop stall: median %s ms, worst %s ms (target < %s: %s)\n' "$stall" "$worst" "$kStallMs" \
  "$(awk -v w="$worst" -v t="$kStallMs" 'BEGIN { print (w < t) ? "met" : "NOT met" }')"
