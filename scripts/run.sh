#!/usr/bin/env bash
# Installs what is missing, builds and starts Ombrisca: the window when a
# display is there, the program without a window (ombriscad) when not.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_packages "${OMBRISCA_BUILD_PACKAGES[@]}" "${OMBRISCA_RUN_PACKAGES[@]}"
build_ombrisca -DOMBRISCA_BUILD_TESTS=OFF -DOMBRISCA_BUILD_BENCH=OFF >/dev/null

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "ombrisca: starting the window (closing it keeps Ombrisca running; Ctrl+C here ends it)"
  exec "$OMBRISCA_BUILD_DIR/app/ombrisca" "$@"
else
  echo "ombrisca: no display found, starting the program without a window (ombriscad); Ctrl+C ends it"
  exec "$OMBRISCA_BUILD_DIR/app/ombriscad"
fi
