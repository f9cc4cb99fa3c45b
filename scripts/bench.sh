#!/usr/bin/env bash
# Builds optimised and runs the benchmarks; each prints its figures and ratios.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# ExifTool is the reference for the metadata benchmark, jq checks its answers;
# the scan benchmark makes its videos with ffmpeg and reads peak memory from
# GNU time.
install_packages "${OMBRISCA_BUILD_PACKAGES[@]}" libimage-exiftool-perl jq ffmpeg time bc \
  libvips-tools poppler-utils libheif-examples imagemagick socat
bench_build="$OMBRISCA_ROOT/build/bench"
OMBRISCA_BUILD_DIR="$bench_build" OMBRISCA_BUILD_TYPE=Release \
  build_ombrisca -DOMBRISCA_BUILD_TESTS=OFF -DOMBRISCA_BUILD_BENCH=ON >/dev/null
for bench in "$bench_build"/bench/bench_*; do
  [ -x "$bench" ] || continue
  echo "== $(basename "$bench")"
  "$bench"
done
echo "== meta_vs_exiftool"
"$OMBRISCA_ROOT/bench/meta_vs_exiftool.sh" "$bench_build/app/ombrisca-cli" "$bench_build/tools/ombrisca-make-corpus"
echo "== bench_scan"
"$OMBRISCA_ROOT/bench/bench_scan.sh" "$bench_build/app/ombrisca-cli" "$bench_build/tools/ombrisca-make-corpus" \
  "$bench_build/bench/scan_baseline"
echo "== bench_thumbs"
"$OMBRISCA_ROOT/bench/bench_thumbs.sh" "$bench_build/app" "$bench_build/bench/thumb_throughput"
echo "== bench_phone"
"$OMBRISCA_ROOT/bench/bench_phone.sh" "$bench_build/app" "$bench_build/tools/ombrisca-phone-sim"
echo "== bench_upload"
"$OMBRISCA_ROOT/bench/bench_upload.sh" "$bench_build/app" "$bench_build/tools/ombrisca-phone-sim"
echo "== bench_map"
"$OMBRISCA_ROOT/bench/bench_map.sh" "$bench_build/bench/map_draw_bench"
# The backup benchmarks loop-mount a disk image of their own.
if [ "$(id -u)" -eq 0 ]; then
  echo "== bench_backup"
  bash "$OMBRISCA_ROOT/bench/bench_backup.sh" "$bench_build/app/ombrisca-cli"
  echo "== bench_backup_rerun"
  bash "$OMBRISCA_ROOT/bench/bench_backup_rerun.sh" "$bench_build/app/ombrisca-cli"
else
  echo "== bench_backup, bench_backup_rerun: skipped (they loop-mount a disk image, which needs root)"
fi
