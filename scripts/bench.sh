#!/usr/bin/env bash
# Builds optimised and runs the benchmarks; each prints its figures and ratios.
#
#   scripts/bench.sh          every benchmark
#   scripts/bench.sh NAME...  only those (bench_pins, bench_merge, bench_window, meta_vs_exiftool, ...)
#
# bench_merge compares this build's /merge reply with a reference build of an
# earlier commit, OMBRISCA_BENCH_MERGE_REF (by default the last one that held
# the whole reply in memory), built once into build/bench-ref.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# ExifTool is the reference for the metadata benchmark, jq checks its answers;
# the scan benchmark makes its videos with ffmpeg and reads peak memory from
# GNU time.
install_packages "${OMBRISCA_BUILD_PACKAGES[@]}" "${OMBRISCA_RUN_PACKAGES[@]}" libimage-exiftool-perl jq ffmpeg \
  time bc libvips-tools poppler-utils libheif-examples imagemagick socat xvfb xauth
bench_build="$OMBRISCA_ROOT/build/bench"
OMBRISCA_BUILD_DIR="$bench_build" OMBRISCA_BUILD_TYPE=Release \
  build_ombrisca -DOMBRISCA_BUILD_TESTS=OFF -DOMBRISCA_BUILD_BENCH=ON >/dev/null
app="$bench_build/app"
tools="$bench_build/tools"

wanted=("$@")
want() {
  [ "${#wanted[@]}" -eq 0 ] && return 0
  local name
  for name in "${wanted[@]}"; do [ "$name" = "$1" ] && return 0; done
  return 1
}
header() { echo "== $1"; }

# The benchmarks built as programs of their own.
for bench in "$bench_build"/bench/bench_*; do
  [ -x "$bench" ] || continue
  want "$(basename "$bench")" || continue
  header "$(basename "$bench")"
  "$bench"
done
if want meta_vs_exiftool; then
  header meta_vs_exiftool
  "$OMBRISCA_ROOT/bench/meta_vs_exiftool.sh" "$app/ombrisca-cli" "$tools/ombrisca-make-corpus"
fi
if want bench_scan; then
  header bench_scan
  "$OMBRISCA_ROOT/bench/bench_scan.sh" "$app/ombrisca-cli" "$tools/ombrisca-make-corpus" "$bench_build/bench/scan_baseline"
fi
if want bench_verify; then
  header bench_verify
  "$OMBRISCA_ROOT/bench/bench_verify.sh" "$app/ombrisca-cli"
fi
if want bench_thumbs; then
  header bench_thumbs
  "$OMBRISCA_ROOT/bench/bench_thumbs.sh" "$app" "$bench_build/bench/thumb_throughput"
fi
if want bench_pregen; then
  header bench_pregen
  "$OMBRISCA_ROOT/bench/bench_pregen.sh" "$app" "$bench_build/bench/pregen_run"
fi
if want bench_phone; then
  header bench_phone
  "$OMBRISCA_ROOT/bench/bench_phone.sh" "$app" "$tools/ombrisca-phone-sim"
fi
if want bench_upload; then
  header bench_upload
  "$OMBRISCA_ROOT/bench/bench_upload.sh" "$app" "$tools/ombrisca-phone-sim"
fi
if want bench_map; then
  header bench_map
  "$OMBRISCA_ROOT/bench/bench_map.sh" "$bench_build/bench/map_draw_bench"
fi
if want bench_window; then
  header bench_window
  "$OMBRISCA_ROOT/bench/bench_window.sh" "$app" "$tools/ombrisca-make-catalogue"
fi
if want bench_merge; then
  header bench_merge
  ref="${OMBRISCA_BENCH_MERGE_REF:-ba68f8c^}"
  ref_commit=$(git -C "$OMBRISCA_ROOT" rev-parse --verify "$ref^{commit}")
  ref_root="$OMBRISCA_ROOT/build/bench-ref"
  if [ "$(cat "$ref_root/commit" 2>/dev/null)" != "$ref_commit" ]; then
    rm -rf "$ref_root"
    mkdir -p "$ref_root"
    git -C "$OMBRISCA_ROOT" archive "$ref_commit" | tar -x -C "$ref_root" --one-top-level=src
    cp -r "$OMBRISCA_ROOT/node_modules" "$ref_root/src/"
    cmake -S "$ref_root/src" -B "$ref_root/build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
      -DOMBRISCA_BUILD_TESTS=OFF -DOMBRISCA_BUILD_BENCH=OFF >/dev/null
    cmake --build "$ref_root/build" --parallel "$(nproc)" --target ombriscad >/dev/null
    echo "$ref_commit" >"$ref_root/commit"
  fi
  "$OMBRISCA_ROOT/bench/bench_merge.sh" "$app" "$ref_root/build/app" "$tools/ombrisca-phone-sim"
fi
# The backup benchmarks loop-mount a disk image of their own.
if want bench_backup || want bench_backup_rerun; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "== bench_backup, bench_backup_rerun: skipped (they loop-mount a disk image, which needs root)"
  else
    if want bench_backup; then
      header bench_backup
      bash "$OMBRISCA_ROOT/bench/bench_backup.sh" "$app/ombrisca-cli"
    fi
    if want bench_backup_rerun; then
      header bench_backup_rerun
      bash "$OMBRISCA_ROOT/bench/bench_backup_rerun.sh" "$app/ombrisca-cli"
    fi
  fi
fi
# So does the import from a camera card.
if want bench_usb_import; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "== bench_usb_import: skipped (it loop-mounts a disk image, which needs root)"
  else
    header bench_usb_import
    bash "$OMBRISCA_ROOT/bench/bench_usb_import.sh" "$app/ombrisca-cli"
  fi
fi
