#!/usr/bin/env bash
# Volume scan on a generated tree, warm cache, all in one run:
#  (a) first `ombrisca-cli index` against scan_baseline, which walks the same
#      tree and reads + SHA-256s the bytes the content hash needs with as many
#      threads as the scanner keeps files in flight (4). Target: files/s ratio
#      at least 0.60. Best of 3 each, alternating.
#  (b) `ombrisca-cli scan` of the unchanged tree against `find` listing the
#      tree with each file's size (`-printf '%s %p\n'`), both as whole
#      processes. Target: at most 2x. Best of 3 each. A rescan has to know
#      every file's size, since a file replaced in place under the same name
#      must be read again; the names-only listing (`find TREE -type f`,
#      which needs no status call per file) is reported beside it.
#  (c) the longest gap between ticks of a 10 ms timer on the scanner's event
#      loop during a first index (OMBRISCA_BENCH_TICK=1). Target: under 50 ms.
#  Peak resident memory of that first index, from /usr/bin/time -v.
#
# usage: bench_scan.sh OMBRISCA_CLI MAKE_CORPUS SCAN_BASELINE [DIR [COUNT]]
#
# The tree is made in a temporary folder unless DIR is given (it is then made
# there if empty, reused otherwise). COUNT (default 20000) is split about 80 %
# photos from MAKE_CORPUS, 10 % one short MP4 and 10 % one small PDF, each copy
# made unique by a few trailing bytes (both formats ignore them), spread over
# a few hundred folders.
set -euo pipefail

readonly kRounds=3
readonly kFolders=300
readonly kRateTarget=0.60
readonly kRescanTarget=2
readonly kGapTarget=50

fail() {
  echo "bench_scan: $*" >&2
  exit 1
}

if [ $# -lt 3 ] || [ $# -gt 5 ]; then
  fail "usage: bench_scan.sh OMBRISCA_CLI MAKE_CORPUS SCAN_BASELINE [DIR [COUNT]]"
fi
cli=$(realpath "$1")
make_corpus=$(realpath "$2")
baseline=$(realpath "$3")
count=${5:-20000}
for tool in "$cli" "$make_corpus" "$baseline"; do
  [ -x "$tool" ] || fail "$tool is not executable"
done
command -v ffmpeg >/dev/null || fail "ffmpeg is not installed"
command -v jq >/dev/null || fail "jq is not installed"
[ -x /usr/bin/time ] || fail "/usr/bin/time is not installed"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ $# -ge 4 ]; then
  tree=$(realpath -m "$4")
else
  tree=$work/tree
fi
mkdir -p "$tree"

make_tree() {
  local photos=$((count * 8 / 10)) videos=$((count / 10))
  local pdfs=$((count - photos - videos)) i folder
  echo "making $count files in $tree ($photos photos, $videos videos, $pdfs PDFs)"
  for ((i = 0; i < kFolders; i++)); do mkdir -p "$tree/$(printf 'd%03d' $i)"; done

  "$make_corpus" "$work/photos" "$photos" 7 >/dev/null
  i=0
  for f in "$work/photos"/*; do
    mv "$f" "$tree/$(printf 'd%03d' $((i % kFolders)))/"
    i=$((i + 1))
  done
  [ "$i" -eq "$photos" ] || fail "corpus tool wrote $i photos, not $photos"

  ffmpeg -loglevel error -y -f lavfi -i testsrc=duration=1:size=320x240 -pix_fmt yuv420p \
    -metadata creation_time=2021-06-15T10:20:30Z "$work/clip.mp4"
  for ((i = 0; i < videos; i++)); do
    folder=$tree/$(printf 'd%03d' $(((i * 7) % kFolders)))
    { cat "$work/clip.mp4"; printf 'unique-%08d' "$i"; } >"$folder/clip_$i.mp4"
  done

  cat >"$work/doc.pdf" <<'PDF'
%PDF-1.4
1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj
2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj
3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >> endobj
4 0 obj << /Length 44 >> stream
BT /F1 18 Tf 20 100 Td (Ombrisca) Tj ET
endstream endobj
5 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> endobj
trailer << /Root 1 0 R /Size 6 >>
%%EOF
PDF
  for ((i = 0; i < pdfs; i++)); do
    folder=$tree/$(printf 'd%03d' $(((i * 13) % kFolders)))
    { cat "$work/doc.pdf"; printf '%% unique %08d\n' "$i"; } >"$folder/doc_$i.pdf"
  done
}

if [ -z "$(ls -A "$tree")" ]; then
  make_tree
fi
files=$(find "$tree" -type f | wc -l)
[ "$files" -ge 1 ] || fail "no files in $tree"
echo "tree: $tree, $files files, $(du -sh "$tree" | cut -f1) on disk"

# A fresh profile per run, so every index is a first scan.
fresh_profile() {
  rm -rf "$work/profile"
  mkdir -p "$work/profile/home" "$work/profile/data"
}
run_cli() {
  OMBRISCA_HOME=$work/profile/home OMBRISCA_DATA_DIR=$work/profile/data "$cli" "$@"
}
now() { date +%s.%N; }
best() { # best (smallest) of the arguments
  printf '%s\n' "$@" | sort -g | head -n1
}
largest() {
  printf '%s\n' "$@" | sort -g | tail -n1
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# Warm-up, untimed: every byte either side reads is in the page cache after
# this, and the scanner must find every file.
"$baseline" "$tree" 4 >/dev/null
fresh_profile
warm=$(run_cli index "$tree")
handled=$(jq -r .handled <<<"$warm")
errors=$(jq -r .errors <<<"$warm")
[ "$handled" -eq "$files" ] || fail "index handled $handled of $files files: $warm"
[ "$errors" -eq 0 ] || fail "index reported $errors errors: $warm"

# (a) first index against the baseline, alternating.
index_rates=()
base_rates=()
for ((r = 1; r <= kRounds; r++)); do
  fresh_profile
  t0=$(now)
  out=$(run_cli index "$tree")
  t1=$(now)
  [ "$(jq -r .handled <<<"$out")" -eq "$files" ] || fail "index run $r: $out"
  wall=$(echo "$t1 - $t0" | bc -l)
  index_rates+=("$(echo "$files / $wall" | bc -l)")
  echo "index run $r: wall ${wall}s, scan ${out}"
  b=$("$baseline" "$tree" 4)
  [ "$(jq -r .files <<<"$b")" -eq "$files" ] || fail "baseline run $r: $b"
  base_rates+=("$(jq -r .files_per_s <<<"$b")")
  echo "baseline run $r: $b"
done
index_rate=$(largest "${index_rates[@]}")
base_rate=$(largest "${base_rates[@]}")
rate_ratio=$(echo "$index_rate / $base_rate" | bc -l)

# (b) rescan of the unchanged tree (the profile of the last index) against find.
scan_times=()
find_times=()
names_times=()
for ((r = 1; r <= kRounds; r++)); do
  t0=$(now)
  out=$(run_cli scan)
  t1=$(now)
  [ "$(jq -r .handled <<<"$out")" -eq "$files" ] || fail "rescan run $r: $out"
  scan_times+=("$(echo "$t1 - $t0" | bc -l)")
  echo "rescan run $r: wall ${scan_times[-1]}s, scan ${out}"
  t0=$(now)
  find "$tree" -type f -printf '%s %p\n' >/dev/null
  t1=$(now)
  find_times+=("$(echo "$t1 - $t0" | bc -l)")
  t0=$(now)
  find "$tree" -type f >/dev/null
  t1=$(now)
  names_times+=("$(echo "$t1 - $t0" | bc -l)")
done
scan_time=$(best "${scan_times[@]}")
find_time=$(best "${find_times[@]}")
names_time=$(best "${names_times[@]}")
rescan_ratio=$(echo "$scan_time / $find_time" | bc -l)
names_ratio=$(echo "$scan_time / $names_time" | bc -l)

# (c) event-loop gaps and peak memory of one more first index; separate from
# (a) so the ticking timer does not touch the timed runs.
fresh_profile
OMBRISCA_BENCH_TICK=1 OMBRISCA_HOME=$work/profile/home OMBRISCA_DATA_DIR=$work/profile/data \
  /usr/bin/time -v -o "$work/time.txt" "$cli" index "$tree" >"$work/tick.json"
echo "ticking index: $(cat "$work/tick.json")"
gap=$(jq -r '.max_event_loop_gap_ms // empty' "$work/tick.json")
[ -n "$gap" ] || fail "index printed no max_event_loop_gap_ms"
rss_kb=$(sed -n 's/.*Maximum resident set size (kbytes): *//p' "$work/time.txt")
[ -n "$rss_kb" ] || fail "no peak memory from /usr/bin/time"

verdict() { # verdict CONDITION -> met / NOT met
  if [ "$(echo "$1" | bc -l)" -eq 1 ]; then echo "met"; else echo "NOT met"; fi
}
echo
echo "== summary ($files files, best of $kRounds, warm cache)"
echo "load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs)"
printf '(a) first index   %8.1f files/s   baseline (4 threads) %8.1f files/s   ratio %.3f\n' \
  "$index_rate" "$base_rate" "$rate_ratio"
echo "    target ratio >= $kRateTarget $(verdict "$rate_ratio >= $kRateTarget")"
printf '(b) rescan        %8.3f s         find with sizes      %8.3f s         ratio %.2f\n' \
  "$scan_time" "$find_time" "$rescan_ratio"
echo "    target ratio <= $kRescanTarget $(verdict "$rescan_ratio <= $kRescanTarget")"
printf '    (names only: find -type f %.3f s, ratio %.2f)\n' "$names_time" "$names_ratio"
printf '(c) longest event-loop gap during a first index: %s ms\n' "$gap"
echo "    target < $kGapTarget ms $(verdict "$gap < $kGapTarget")"
printf 'peak memory of a first index: %.1f MiB\n' "$(echo "$rss_kb / 1024" | bc -l)"
