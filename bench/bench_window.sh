#!/usr/bin/env bash
# The window with a large catalogue, on a virtual display: the main
# process's resident memory once it is idle and its peak, the memory of the
# map's browser processes, the whole program's peak, how often the pins were
# read from the catalogue, and the CPU the main process used until idle.
# Runs alternate between an empty catalogue (the floor: what the window, Qt
# and the browser engine take by themselves) and a catalogue of FILES files
# made by ombrisca-make-catalogue; medians of each side are reported with
# their difference. Each side is first started once, unmeasured, as a user
# who comes back has (the first start registers the standard folders), and
# every measured run starts from a copy of what that start left.
#
# usage: bench_window.sh APP_DIR MAKE_CATALOGUE [ROUNDS [FILES [SECONDS]]]
set -euo pipefail

fail() {
  echo "bench_window: $*" >&2
  exit 1
}

[ $# -ge 2 ] || fail "usage: bench_window.sh APP_DIR MAKE_CATALOGUE [ROUNDS [FILES [SECONDS]]]"
app=$(realpath "$1")
make_catalogue=$(realpath "$2")
rounds=${3:-3}
files=${4:-300000}
seconds=${5:-40}
[ -x "$app/ombrisca" ] || fail "no ombrisca in $app"
command -v xvfb-run >/dev/null || fail "xvfb-run is not installed"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "making a catalogue of $files files"
"$make_catalogue" "$work/large.db" "$files" >/dev/null

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# Every process below the given one.
descendants() {
  local p
  for p in $(pgrep -P "$1"); do
    echo "$p"
    descendants "$p"
  done
}
rss_kib() { awk '/^VmRSS/{print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

# run SIDE [SECONDS]: one start of the window on a copy of that side's data
# folder (kept as the start left it when SECONDS is given: the warm-up);
# prints "main_idle main_peak browser whole_peak reloads cpu_ms".
run() {
  local side=$1 dir="$work/run" seconds=${2:-$seconds}
  rm -rf "$dir"
  mkdir -p "$dir/run"
  chmod 700 "$dir/run"
  cp -r "$work/$side" "$dir/data"
  rm -f "$dir/data/ombrisca.log"
  OMBRISCA_DATA_DIR="$dir/data" OMBRISCA_HOME="$work/home" OMBRISCA_PORT_OFFSET=any XDG_RUNTIME_DIR="$dir/run" \
    QT_LOGGING_RULES="qt.webenginecontext.info=false" \
    setsid xvfb-run -a -s "-screen 0 1600x1000x24" "$app/ombrisca" >"$dir/out.txt" 2>&1 &
  local sid=$! pid="" i
  for i in $(seq 1 100); do
    pid=$(descendants "$sid" | while read -r p; do
      [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = "$app/ombrisca" ] && echo "$p"
    done | head -1)
    [ -n "$pid" ] && break
    sleep 0.1
  done
  [ -n "$pid" ] || fail "the window did not start: $(tail -5 "$dir/out.txt")"
  local whole_peak=0 total k
  for i in $(seq 1 "$seconds"); do
    sleep 1
    total=$(rss_kib "$pid")
    for k in $(descendants "$pid"); do total=$((total + $(rss_kib "$k"))); done
    [ "$total" -gt "$whole_peak" ] && whole_peak=$total
  done
  local main hwm browser=0 ut st
  main=$(rss_kib "$pid")
  hwm=$(awk '/^VmHWM/{print $2}' "/proc/$pid/status")
  for k in $(descendants "$pid"); do browser=$((browser + $(rss_kib "$k"))); done
  read -r ut st <<<"$(awk '{print $14, $15}' "/proc/$pid/stat")"
  local reloads
  reloads=$(grep -c "Refresh pins:" "$dir/data/ombrisca.log" || true)
  kill "$pid" 2>/dev/null || true
  for i in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -- -"$sid" 2>/dev/null || true
  wait "$sid" 2>/dev/null || true
  if [ -n "${2:-}" ]; then
    rm -rf "${work:?}/$side"
    cp -r "$dir/data" "$work/$side"
  fi
  echo "$((main / 1024)) $((hwm / 1024)) $((browser / 1024)) $((whole_peak / 1024)) $reloads $(((ut + st) * 1000 / $(getconf CLK_TCK)))"
}

mkdir -p "$work/home/Pictures" "$work/empty" "$work/large"
mv "$work/large.db" "$work/large/ombrisca.db"
for side in empty large; do
  echo ok >"$work/$side/eula_accepted.flag"
  echo ok >"$work/$side/onboarding_shown.flag"
  run "$side" 20 >/dev/null
done

declare -a e_main e_peak e_web e_whole e_cpu l_main l_peak l_web l_whole l_reloads l_cpu
for r in $(seq 1 "$rounds"); do
  read -r m p w t _ c <<<"$(run empty)"
  echo "round $r empty:  main $m MiB (peak $p), browser $w MiB, whole peak $t MiB, CPU $c ms"
  e_main+=("$m"); e_peak+=("$p"); e_web+=("$w"); e_whole+=("$t"); e_cpu+=("$c")
  read -r m p w t n c <<<"$(run large)"
  echo "round $r $files: main $m MiB (peak $p), browser $w MiB, whole peak $t MiB, $n pin reloads, CPU $c ms"
  l_main+=("$m"); l_peak+=("$p"); l_web+=("$w"); l_whole+=("$t"); l_reloads+=("$n"); l_cpu+=("$c")
done
em=$(median "${e_main[@]}"); lm=$(median "${l_main[@]}")
ew=$(median "${e_whole[@]}"); lw=$(median "${l_whole[@]}")
echo "median empty catalogue: main $em MiB (peak $(median "${e_peak[@]}")), browser $(median "${e_web[@]}") MiB," \
  "whole peak $ew MiB, CPU $(median "${e_cpu[@]}") ms"
echo "median $files files: main $lm MiB (peak $(median "${l_peak[@]}")), browser $(median "${l_web[@]}") MiB," \
  "whole peak $lw MiB, pin reloads $(median "${l_reloads[@]}"), CPU $(median "${l_cpu[@]}") ms"
echo "the catalogue's share: main +$(echo "$lm - $em" | bc) MiB, whole program +$(echo "$lw - $ew" | bc) MiB"
