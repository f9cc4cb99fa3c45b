#!/usr/bin/env bash
# Capture time and GPS position of a photo collection: `ombrisca-cli meta`
# against ExifTool reading the same three tags.
#
# usage: meta_vs_exiftool.sh OMBRISCA_CLI MAKE_CORPUS [DIR]
#
# Makes a corpus of 5,000 photos (2–4 MB each, sparse) with MAKE_CORPUS in a
# temporary folder unless DIR holds one. A first, untimed run of both tools
# warms the cache and checks that they agree on every file (capture time
# exactly, latitude and longitude to 1e-6 degrees). Then each tool runs three
# times, alternating, all paths on one command line, output to /dev/null; the
# best run of each counts. ExifTool gets a single timed run when one run takes
# longer than three minutes. Target: ombrisca at least 20 times as fast.
set -euo pipefail

readonly kFiles=5000
readonly kRounds=3
readonly kSlowSeconds=180
readonly kTarget=20

fail() {
  echo "meta_vs_exiftool: $*" >&2
  exit 1
}

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  fail "usage: meta_vs_exiftool.sh OMBRISCA_CLI MAKE_CORPUS [DIR]"
fi
cli=$1
make_corpus=$2
[ -x "$cli" ] || fail "$cli is not executable"
command -v exiftool >/dev/null || fail "exiftool is not installed"
command -v jq >/dev/null || fail "jq is not installed"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ $# -eq 3 ]; then
  dir=$3
else
  [ -x "$make_corpus" ] || fail "$make_corpus is not executable"
  dir=$work/corpus
  "$make_corpus" "$dir" "$kFiles"
fi

shopt -s nullglob
files=("$dir"/*)
[ "${#files[@]}" -ge "$kFiles" ] ||
  fail "$dir holds ${#files[@]} files; the figures need at least $kFiles"
# Both tools get every path in one invocation, as a user would type it.
arg_bytes=0
for f in "${files[@]}"; do arg_bytes=$((arg_bytes + ${#f} + 1)); done
[ "$arg_bytes" -lt $(($(getconf ARG_MAX) - 65536)) ] ||
  fail "the ${#files[@]} paths ($arg_bytes bytes) do not fit on one command line"

run_ours() { "$cli" meta "${files[@]}"; }
# ExifTool's closing "N image files read" goes to stderr; the first run keeps
# its messages for a failure report, the timed ones drop them.
run_exiftool() { exiftool -json -n -DateTimeOriginal -GPSLatitude -GPSLongitude "${files[@]}" 2>>"$work/exiftool.err"; }

# Seconds taken by one run of a function, its output discarded.
time_run() {
  local start end
  start=$(date +%s.%N)
  "$1" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

# Warm-up and agreement check. In UTC both tools' "local" capture times are
# comparable: ours prints milliseconds since the epoch, ExifTool the text.
# ExifTool writes some small numbers as JSON strings, hence tonumber.
TZ=UTC0 run_ours >"$work/ours.jsonl"
TZ=UTC0 run_exiftool >"$work/exiftool.json" || { cat "$work/exiftool.err" >&2; fail "exiftool failed"; }
report=$(jq -n -r --slurpfile ours "$work/ours.jsonl" --slurpfile et "$work/exiftool.json" '
  ($et[0] | map({key: .SourceFile, value: .}) | from_entries) as $ref
  | [ $ours[] | . as $o | $ref[$o.path] as $x
      | select($x == null or $x.DateTimeOriginal == null or $x.GPSLatitude == null or $x.GPSLongitude == null
               or $o.exif.dateTaken == null or $o.exif.lat == null or $o.exif.lng == null
               or ($x.DateTimeOriginal | strptime("%Y:%m:%d %H:%M:%S") | mktime * 1000) != $o.exif.dateTaken
               or (($x.GPSLatitude | tonumber) - $o.exif.lat | fabs) > 1e-6
               or (($x.GPSLongitude | tonumber) - $o.exif.lng | fabs) > 1e-6)
      | $o.path ] as $bad
  | "\($ours | length) \($et[0] | length) \($bad | length) \($bad[0:3] | join(" "))"')
read -r n_ours n_exiftool n_bad first_bad <<<"$report"
[ "$n_ours" -eq "${#files[@]}" ] || fail "ombrisca-cli printed $n_ours lines for ${#files[@]} files"
[ "$n_exiftool" -eq "${#files[@]}" ] || fail "exiftool reported $n_exiftool of ${#files[@]} files"
[ "$n_bad" -eq 0 ] || fail "$n_bad files disagree with exiftool, e.g. $first_bad"
echo "agreement: all ${#files[@]} files, capture time equal, lat/lng within 1e-6 of exiftool; for example"
head -n 1 "$work/ours.jsonl" | sed 's/^/  ombrisca-cli: /'
jq -c '.[0]' "$work/exiftool.json" | sed 's/^/  exiftool:     /'

best_ours=
best_exiftool=
exiftool_runs=0
for ((round = 1; round <= kRounds; round++)); do
  t_ours=$(time_run run_ours)
  best_ours=$(awk -v a="$t_ours" -v b="${best_ours:-$t_ours}" 'BEGIN { print (a < b ? a : b) }')
  line="round $round: ombrisca-cli meta ${t_ours} s"
  if [ "$exiftool_runs" -eq 0 ] || awk -v b="$best_exiftool" -v s="$kSlowSeconds" 'BEGIN { exit !(b <= s) }'; then
    t_exiftool=$(time_run run_exiftool)
    exiftool_runs=$((exiftool_runs + 1))
    best_exiftool=$(awk -v a="$t_exiftool" -v b="${best_exiftool:-$t_exiftool}" 'BEGIN { print (a < b ? a : b) }')
    line="$line, exiftool ${t_exiftool} s"
  fi
  echo "$line"
done

awk -v n="${#files[@]}" -v ours="$best_ours" -v et="$best_exiftool" -v runs="$exiftool_runs" \
  -v rounds="$kRounds" -v target="$kTarget" 'BEGIN {
  speedup = et / ours
  printf "capture time and position of %d photos, warm cache (best of %d / %d runs)\n", n, rounds, runs
  printf "  exiftool -json -n (3 tags) : %8.3f s %10.0f files/s\n", et, n / et
  printf "  ombrisca-cli meta          : %8.3f s %10.0f files/s\n", ours, n / ours
  printf "  speed-up                   : %8.1fx (target >= %dx: %s)\n", speedup, target,
         (speedup >= target ? "met" : "NOT met")
}'
