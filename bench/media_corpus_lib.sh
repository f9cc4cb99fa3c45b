# Shared by the thumbnail benchmarks: the seed files their corpora are made of.
# shellcheck shell=bash

# An A4 page of text and lines, written by hand (ImageMagick may not write
# PDFs under the system's security policy).
write_pdf() {
  cat >"$1" <<'PDF'
%PDF-1.4
1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj
2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj
3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >> endobj
4 0 obj << /Length 170 >> stream
BT /F1 36 Tf 72 760 Td (Ombrisca) Tj ET
BT /F1 12 Tf 72 720 Td (Catalogo di foto e video, al sicuro su un disco di backup.) Tj ET
4 w 72 700 m 523 700 l S 72 100 451 560 re S
endstream endobj
5 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> endobj
trailer << /Root 1 0 R /Size 6 >>
%%EOF
PDF
}

# make_seed_media DIR: ten distinct 12-megapixel photos (photo0.jpg …
# photo9.jpg), two HEIC photos made of the first two (heic0.heic,
# heic1.heic), a one-page PDF (doc.pdf) and a 2-second 1080p clip (clip.mp4).
make_seed_media() {
  local dir=$1 i
  mkdir -p "$dir"
  for i in $(seq 0 9); do
    vips gaussnoise "$dir/noise$i.v" 4000 3000 --sigma 40 --mean 128
    vips gaussblur "$dir/noise$i.v" "$dir/photo$i.v" 2
    vips copy "$dir/photo$i.v" "$dir/photo$i.jpg[Q=88]"
    rm -f "$dir/noise$i.v" "$dir/photo$i.v"
  done
  for i in 0 1; do
    vips copy "$dir/photo$i.jpg" "$dir/heic$i.png"
    heif-enc -q 60 "$dir/heic$i.png" -o "$dir/heic$i.heic" >/dev/null 2>&1
  done
  write_pdf "$dir/doc.pdf"
  ffmpeg -loglevel error -y -f lavfi -i testsrc=duration=2:size=1920x1080:rate=30 -pix_fmt yuv420p "$dir/clip.mp4"
}

# copy_distinct SOURCE DEST N: SOURCE with a trailer of its own (decoders
# stop at the end of the image), so that every copy is a file of its own.
copy_distinct() {
  { cat "$1"; printf 'trailer-%08d' "$3"; } >"$2"
}
