#!/usr/bin/env bash
# Builds optimised and runs the benchmarks; each prints its figures and ratios.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_packages "${OMBRISCA_BUILD_PACKAGES[@]}"
OMBRISCA_BUILD_DIR="$OMBRISCA_ROOT/build/bench" OMBRISCA_BUILD_TYPE=Release \
  build_ombrisca -DOMBRISCA_BUILD_TESTS=OFF -DOMBRISCA_BUILD_BENCH=ON >/dev/null
for bench in "$OMBRISCA_ROOT"/build/bench/bench/bench_*; do
  [ -x "$bench" ] || continue
  echo "== $(basename "$bench")"
  "$bench"
done
