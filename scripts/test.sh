#!/usr/bin/env bash
# Installs what is missing, builds and runs every test. Window tests run on a
# virtual display.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_packages "${OMBRISCA_BUILD_PACKAGES[@]}" "${OMBRISCA_RUN_PACKAGES[@]}" "${OMBRISCA_TEST_PACKAGES[@]}"
# Warnings are errors in CI, so nothing lands with new ones.
werror=OFF
if [ -n "${CI:-}" ]; then werror=ON; fi
build_ombrisca -DOMBRISCA_BUILD_TESTS=ON -DOMBRISCA_BUILD_BENCH=ON -DOMBRISCA_WERROR="$werror"

cd "$OMBRISCA_BUILD_DIR"
# xvfb-run gives the window tests a real X display.
xvfb-run -a -s "-screen 0 1600x1000x24" \
  ctest --output-on-failure --timeout 600 --parallel "$(nproc)"
