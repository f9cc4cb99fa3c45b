#!/usr/bin/env bash
# The thumbnail helpers on tool-made files. ombrisca-thumb answers each
# request line once, matched by destination, keeps serving after bad files
# (text, empty, truncated, a PNG declaring 100000 x 100000 pixels) and ends
# with 0 at EXIT; ombrisca-pdf makes a PDF's first page in single-file mode,
# serves PDF requests as ombrisca-thumb does in --serve mode and, in watch
# mode, runs queued jobs in order while leaving alone those still being
# written.
set -euo pipefail
bin="$(realpath "$1")"
thumb="$bin/ombrisca-thumb"
pdf="$bin/ombrisca-pdf"
work="$(mktemp -d)"
watcher=""
cleanup() {
  if [ -n "$watcher" ]; then kill -KILL "$watcher" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
for tool in convert identify heif-enc ffmpeg python3; do
  command -v "$tool" >/dev/null || fail "$tool is needed (convert, identify: imagemagick; heif-enc: libheif-examples)"
done
cd "$work"

size_of() { identify -format '%w %h' "$1"; }
# Each "STATUS destination [width height]" has its reply line in FILE; an
# OK made a thumbnail of that size, a FAIL none.
check_replies() {
  local replies=$1 expect status dest dims
  shift
  for expect in "$@"; do
    read -r status dest dims <<<"$expect"
    awk -F'\t' -v status="$status" -v dest="$dest" '$1 == status && $2 == dest { found = 1 } END { exit !found }' \
      "$replies" || fail "no '$status $dest' in: $(cat "$replies")"
    if [ "$status" = OK ]; then
      [ "$(size_of "$dest")" = "$dims" ] || fail "$dest is $(size_of "$dest"), expected $dims"
    else
      [ ! -e "$dest" ] || fail "$dest exists after FAIL"
    fi
  done
}

# --- fixtures ---
convert -size 1000x2000 gradient:red-blue portrait.jpg
convert -size 2000x1000 plasma:fractal landscape.jpg
convert -size 300x200 xc:none -fill red -draw 'circle 150 100 150 30' alpha.png
convert -size 600x400 xc:orange photo.png
heif-enc -q 60 photo.png -o photo.heic >/dev/null
mkdir 'Fotò vacanze'
convert -size 400x300 xc:blue 'Fotò vacanze/é.jpg'
echo 'not a picture' >text.jpg
: >empty.jpg
head -c "$(($(stat -c %s landscape.jpg) / 2))" landscape.jpg >truncated.jpg
# Progressive, cut in its later scans; and a whole picture with other data
# after its end (as phones append a video to a "motion photo").
convert -size 800x600 plasma:fractal -interlace JPEG progressive.jpg
head -c "$(($(stat -c %s progressive.jpg) * 2 / 3))" progressive.jpg >truncated-progressive.jpg
{ cat landscape.jpg; head -c 50000 /dev/urandom; } >trailer.jpg
ffmpeg -v error -f lavfi -i testsrc=duration=1:size=320x240 -pix_fmt yuv420p video.mp4
ffmpeg -v error -f lavfi -i sine=duration=1 -c:a aac audio.mp4
python3 - <<'EOF'
import struct, zlib

# A PNG whose header declares 100000 x 100000 RGB pixels, with a tiny IDAT.
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
ihdr = struct.pack('>IIBBBBB', 100000, 100000, 8, 2, 0, 0, 0)
with open('bomb.png', 'wb') as f:
    f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', ihdr) + chunk(b'IDAT', zlib.compress(b'\0' * 4096))
            + chunk(b'IEND', b''))

# PDFs by hand: 300 x 200 pt pages with a red box; `pages` = 0 gives an
# empty page tree.
def pdf(path, pages):
    objects = ['<< /Type /Catalog /Pages 2 0 R >>',
               '<< /Type /Pages /Kids [%s] /Count %d >>'
               % (' '.join('%d 0 R' % (3 + 2 * i) for i in range(pages)), pages)]
    for i in range(pages):
        content = '1 0 0 rg 20 20 100 60 re f'
        objects.append('<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents %d 0 R >>' % (4 + 2 * i))
        objects.append('<< /Length %d >>\nstream\n%s\nendstream' % (len(content), content))
    out, offsets = '%PDF-1.4\n', []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += '%d 0 obj\n%s\nendobj\n' % (number, body)
    xref = len(out)
    out += 'xref\n0 %d\n0000000000 65535 f \n' % (len(objects) + 1)
    out += ''.join('%010d 00000 n \n' % offset for offset in offsets)
    out += 'trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' % (len(objects) + 1, xref)
    open(path, 'w').write(out)
pdf('page.pdf', 1)
pdf('nopages.pdf', 0)
EOF
head -c 400 page.pdf >damaged.pdf

# --- ombrisca-thumb: one process, many requests ---
coproc THUMB { OMBRISCA_THUMB_WORKERS=3 exec "$thumb" 2>thumb.err; }
helper_pid=$THUMB_PID
exec {from_thumb}<&"${THUMB[0]}" {to_thumb}>&"${THUMB[1]}"

declare -A reply
# Reads reply lines until every given destination has its answer.
await() {
  local dest line status rest
  for dest in "$@"; do
    while [ -z "${reply[$dest]+set}" ]; do
      IFS= read -r -t 30 line <&"$from_thumb" || fail "no reply for $dest; stderr: $(cat thumb.err)"
      status=${line%%$'\t'*}
      rest=${line#*$'\t'}
      [ -z "${reply[${rest%%$'\t'*}]+set}" ] || fail "a second reply for ${rest%%$'\t'*}: $line"
      case "$status" in
        OK) [ "$rest" = "${rest%%$'\t'*}" ] || fail "OK reply with extra fields: $line" ;;
        FAIL) [ "$rest" != "${rest%%$'\t'*}" ] || fail "FAIL reply without a reason: $line" ;;
        *) fail "malformed reply: $line" ;;
      esac
      reply[${rest%%$'\t'*}]="$status $rest"
    done
  done
}

# source | destination | size | expected: "OK width height" or "FAIL pattern"
# (pattern: an extended regex the reason must match).
cases="portrait.jpg|out/portrait.jpg|200|OK 200 400
landscape.jpg|out/landscape.jpg|200|OK 200 100
alpha.png|out/alpha.jpg|150|OK 150 100
photo.heic|out/heic.jpg|120|OK 120 80
photo.png|out/small-enlarged.jpg|900|OK 900 600
Fotò vacanze/é.jpg|out/Fotò vacanze/é.jpg|100|OK 100 75
text.jpg|out/text.jpg|100|FAIL .
empty.jpg|out/empty.jpg|100|FAIL empty
truncated.jpg|out/truncated.jpg|100|FAIL truncated
truncated-progressive.jpg|out/truncated-progressive.jpg|100|FAIL truncated
trailer.jpg|out/trailer.jpg|200|OK 200 100
bomb.png|out/bomb.jpg|100|FAIL too large
missing.jpg|out/missing.jpg|100|FAIL [Nn]o such file
portrait.jpg|out/size-zero.jpg|0|FAIL size
portrait.jpg|out/size-huge.jpg|4097|FAIL size
portrait.jpg|out/size-sign.jpg|+20|FAIL size"
# Turned upright by its EXIF orientation (6: rotate 90 degrees clockwise).
if command -v exiftool >/dev/null; then
  convert -size 300x200 xc:red rotated.jpg
  exiftool -q -overwrite_original -Orientation#=6 rotated.jpg
  cases+=$'\nrotated.jpg|out/rotated.jpg|100|OK 100 150'
fi
destinations=()
while IFS='|' read -r src dest size _; do
  printf '%s\t%s\t%s\n' "$src" "$dest" "$size" >&"$to_thumb"
  destinations+=("$dest")
done <<<"$cases"
# Two fields only: answered. One field: nothing to answer, but no harm.
printf 'portrait.jpg\tout/two-fields.jpg\n' >&"$to_thumb"
printf 'garbage without tabs\n' >&"$to_thumb"
await "${destinations[@]}" out/two-fields.jpg
[[ ${reply[out/two-fields.jpg]} == FAIL* ]] || fail "a two-field line: ${reply[out/two-fields.jpg]}"

while IFS='|' read -r src dest size expect; do
  got=${reply[$dest]}
  case "$expect" in
    OK*)
      [ "$got" = "OK $dest" ] || fail "$src at $size: $got"
      [ "$(size_of "$dest")" = "${expect#OK }" ] || fail "$src at $size is $(size_of "$dest"), expected ${expect#OK }"
      ;;
    FAIL*)
      [[ $got == "FAIL $dest"$'\t'* ]] || fail "$src at $size: $got"
      grep -Eq -- "${expect#FAIL }" <<<"${got#*$'\t'}" || fail "$src: reason '${got#*$'\t'}' lacks '${expect#FAIL }'"
      [ ! -e "$dest" ] || fail "$src failed but $dest exists"
      ;;
  esac
done <<<"$cases"
[ "$(identify -format '%m %Q' out/portrait.jpg)" = "JPEG 82" ] || fail "thumbnail is $(identify -format '%m %Q' out/portrait.jpg)"
# Transparent parts come out white.
[ "$(convert out/alpha.jpg -format '%[fx:p{0,0}.r>0.95 && p{0,0}.g>0.95 && p{0,0}.b>0.95]' info:)" = 1 ] \
  || fail "alpha not flattened onto white"
leftovers="$(find out -name '*.tmp-*')"
[ -z "$leftovers" ] || fail "temporary files left: $leftovers"

# Still serving after all the failures; a trailing CR is not part of the size.
printf 'landscape.jpg\tout/after.jpg\t64\r\n' >&"$to_thumb"
await out/after.jpg
[ "${reply[out/after.jpg]}" = "OK out/after.jpg" ] || fail "request after failures: ${reply[out/after.jpg]}"
[ "$(size_of out/after.jpg)" = "64 32" ] || fail "after.jpg is $(size_of out/after.jpg)"

# EXIT ends it with 0; a request after EXIT is never read.
printf 'EXIT\nportrait.jpg\tout/after-exit.jpg\t50\n' >&"$to_thumb"
exec {to_thumb}>&-
rc=0
wait "$helper_pid" || rc=$?
[ "$rc" -eq 0 ] || fail "ombrisca-thumb exited with $rc after EXIT; stderr: $(cat thumb.err)"
[ ! -e out/after-exit.jpg ] || fail "a request after EXIT was served"

# The PNG bomb is refused from its header: quickly and with little memory.
start=$(date +%s%N)
if [ -x /usr/bin/time ]; then
  printf 'bomb.png\tout/bomb.jpg\t200\n' | /usr/bin/time -o bomb.time -f '%M' "$thumb" >bomb.out 2>/dev/null
  peak_kb=$(tail -1 bomb.time)
  echo "PNG bomb: peak RSS ${peak_kb} KB"
  [ "$peak_kb" -lt 300000 ] || fail "PNG bomb took ${peak_kb} KB"
else
  printf 'bomb.png\tout/bomb.jpg\t200\n' | "$thumb" >bomb.out 2>/dev/null
fi
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
[ "$elapsed_ms" -lt 5000 ] || fail "PNG bomb took $elapsed_ms ms"
grep -q $'^FAIL\tout/bomb.jpg\t.*too large' bomb.out || fail "PNG bomb: $(cat bomb.out)"

# --- ombrisca-pdf, single file ---
"$pdf" page.pdf pdf/page.jpg 150 2>pdf.err || fail "PDF thumbnail failed: $(cat pdf.err)"
[ "$(size_of pdf/page.jpg)" = "150 100" ] || fail "PDF thumbnail is $(size_of pdf/page.jpg)"
for bad in 'nopages.pdf 150' 'damaged.pdf 150' 'missing.pdf 150' 'page.pdf 0'; do
  read -r src size <<<"$bad"
  rc=0
  "$pdf" "$src" pdf/bad.jpg "$size" 2>pdf.err || rc=$?
  [ "$rc" -eq 1 ] || fail "ombrisca-pdf $bad exited with $rc"
  [ "$(grep -c . pdf.err)" -eq 1 ] || fail "ombrisca-pdf $bad: not one line of reason: $(cat pdf.err)"
  [ ! -e pdf/bad.jpg ] || fail "ombrisca-pdf $bad wrote a thumbnail"
done

# --- ombrisca-pdf, serving: several PDFs, broken ones among them, one process ---
{
  printf 'page.pdf\tserve/page.jpg\t150\n'
  printf 'damaged.pdf\tserve/damaged.jpg\t150\n'
  printf 'nopages.pdf\tserve/nopages.jpg\t150\n'
  printf 'missing.pdf\tserve/missing.jpg\t150\n'
  printf 'page.pdf\tserve/size.jpg\t0\n'
  printf 'page.pdf\tserve/again.jpg\t60\r\n'
  printf 'EXIT\npage.pdf\tserve/after-exit.jpg\t50\n'
} | OMBRISCA_PDF_WORKERS=2 "$pdf" --serve >serve.out 2>serve.err || fail "ombrisca-pdf --serve: $(cat serve.err)"
[ "$(wc -l <serve.out)" -eq 6 ] || fail "ombrisca-pdf --serve answered: $(cat serve.out)"
check_replies serve.out 'OK serve/page.jpg 150 100' 'FAIL serve/damaged.jpg' 'FAIL serve/nopages.jpg' \
  'FAIL serve/missing.jpg' 'FAIL serve/size.jpg' 'OK serve/again.jpg 60 40'
[ ! -e serve/after-exit.jpg ] || fail "ombrisca-pdf --serve read past EXIT"

# --- ombrisca-pdf, watch mode ---
ffmpeg_path="$(command -v ffmpeg)"
mkdir queue
printf 'pdf\tpage.pdf\twatch/ten.jpg\t100\n' >queue/job_10.tsv
printf 'pdf\tpage.pdf\twatch/nine.jpg\t100\n' >queue/job_9.tsv
# One worker (and one PDF process): replies then come in the order the jobs
# were taken.
OMBRISCA_PDF_WORKERS=1 "$pdf" --watch queue >watch.out 2>watch.err &
watcher=$!
# Waits until the watcher has printed `count` lines.
await_lines() {
  local tries=0
  until [ "$(wc -l <watch.out)" -ge "$1" ]; do
    tries=$((tries + 1))
    [ "$tries" -le 300 ] || fail "watch mode printed $(wc -l <watch.out) of $1 lines: $(cat watch.out) $(cat watch.err)"
    sleep 0.1
  done
}
await_lines 2
[ "$(cut -f2 watch.out)" = $'watch/nine.jpg\nwatch/ten.jpg' ] || fail "jobs out of order: $(cat watch.out)"

printf 'pdf\tpage.pdf\twatch/unfinished.jpg\t100\n' >queue/job_2.tsv.tmp
{
  printf 'pdf\tpage.pdf\twatch/pdf.jpg\t100\r\n\n'
  printf 'img\tphoto.png\twatch/img.jpg\t100\t%s\n' "$ffmpeg_path"
  printf 'vid\tvideo.mp4\twatch/video.jpg\t160\t%s\n' "$ffmpeg_path"
  printf 'vid\taudio.mp4\twatch/audio.jpg\t160\t%s\n' "$ffmpeg_path"
  printf 'gif\tphoto.png\twatch/unknown.jpg\t100\n'
} >queue/job_1.tsv.tmp
mv queue/job_1.tsv.tmp queue/job_1.tsv
await_lines 7
check_replies watch.out 'OK watch/pdf.jpg 100 67' 'OK watch/img.jpg 100 67' 'OK watch/video.jpg 160 120' \
  'FAIL watch/audio.jpg' 'FAIL watch/unknown.jpg'
[ "$(wc -l <watch.out)" -eq 7 ] || fail "watch mode printed extra lines: $(cat watch.out)"
[ ! -e queue/job_1.tsv ] || fail "job_1.tsv was not removed"
[ -e queue/job_2.tsv.tmp ] || fail "job_2.tsv.tmp was touched"
[ ! -e watch/unfinished.jpg ] || fail "a job still being written was run"
kill -0 "$watcher" || fail "the watcher stopped after failing tasks"
kill "$watcher"
wait "$watcher" 2>/dev/null || true
watcher=""

echo "helpers smoke: ok"
