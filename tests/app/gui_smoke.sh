#!/usr/bin/env bash
# End to end, on the display the tests run on: ombrisca starts, reaches the
# tray step (after which its window refuses to close and only hides), and
# still ends cleanly on SIGTERM; started with --minimized it waits about
# 3 seconds before preparing the window. Skips (77) without a display.
set -euo pipefail
bin="$1"
[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || { echo "no display: skipped"; exit 77; }
work="$(mktemp -d)"
source "$(dirname "${BASH_SOURCE[0]}")/smoke_lib.sh"
export OMBRISCA_DATA_DIR="$work/data" OMBRISCA_HOME="$work/home"
log="$OMBRISCA_DATA_DIR/ombrisca.log"
mkdir -p "$OMBRISCA_DATA_DIR"
# Accepted before: the agreement would wait for a click.
echo "2026-01-01T10:00:00" >"$OMBRISCA_DATA_DIR/eula_accepted.flag"

stop() {
  kill -TERM "$pid"
  local rc=0 tries=0
  while kill -0 "$pid" 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -le 100 ] || fail "ombrisca still running 10 s after SIGTERM"
    sleep 0.1
  done
  wait "$pid" || rc=$?
  pid=""
  [ "$rc" -eq 0 ] || fail "ombrisca exited with $rc after SIGTERM"
}

"$bin/ombrisca" &
pid=$!
wait_for_log "— PRONTO" 20
stop
grep -q "\[App\] ombrisca terminato" "$log" || fail "no end line"

rm -f "$log"
start=$(date +%s.%N)
"$bin/ombrisca" --minimized &
pid=$!
wait_for_log "\[VERSIONE\]"
ready=$(date +%s.%N)
stop
delay=$(awk -v a="$start" -v b="$ready" 'BEGIN { printf "%.2f", b - a }')
echo "--minimized: start-up sequence began after ${delay}s"
awk -v d="$delay" 'BEGIN { exit !(d >= 2.9) }' || fail "--minimized began after ${delay}s, not about 3 s"
echo "gui smoke ok"
