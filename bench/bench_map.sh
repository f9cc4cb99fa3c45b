#!/usr/bin/env bash
# The map page with 100,000 pins in QtWebEngine, on a virtual display: time
# from setPins to the drawn frame, against the round trip and the parse of the
# same pins alone (see map_draw_bench.cpp).
#
#   bench/bench_map.sh [path/to/map_draw_bench]
#
# Without an argument it builds the benchmark optimised in build/bench-map.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"

bin="${1:-}"
if [ -z "$bin" ]; then
  install_packages "${OMBRISCA_BUILD_PACKAGES[@]}" "${OMBRISCA_RUN_PACKAGES[@]}" xvfb xauth
  build="$OMBRISCA_ROOT/build/bench-map"
  install_map_library
  cmake -S "$OMBRISCA_ROOT" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRISCA_BUILD_TESTS=OFF -DOMBRISCA_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" --target map_draw_bench
  bin="$build/bench/map_draw_bench"
fi
# Chromium's GPU process has no GPU here; its complaints, and the engine's
# start-up report, are not results.
QT_LOGGING_RULES="qt.webenginecontext.info=false;qt.webenginecontext.debug=false" \
  xvfb-run -a -s "-screen 0 1600x1000x24" "$bin" 2> >(grep -v -E 'command_buffer_proxy_impl|GpuControl' >&2)
