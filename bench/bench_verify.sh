#!/usr/bin/env bash
# The integrity check over COUNT (default 20,000) catalogued copies on disk,
# warm cache: `ombrisca-cli verify` against `ombrisca-cli hash` of the same
# files in one process, both whole processes. Figure: hash time / verify
# time. Target: at least 0.8. Median of 3 alternating rounds after one
# warm-up each.
#
# usage: bench_verify.sh OMBRISCA_CLI [COUNT]
set -euo pipefail

readonly kRounds=3
readonly kFolders=200
readonly kTarget=0.8

fail() {
  echo "bench_verify: $*" >&2
  exit 1
}
[ $# -ge 1 ] && [ $# -le 2 ] || fail "usage: bench_verify.sh OMBRISCA_CLI [COUNT]"
cli=$(realpath "$1")
count=${2:-20000}
work=$(mktemp -d "${TMPDIR:-/tmp}/bench_verify.XXXXXX")
trap 'rm -rf "$work"' EXIT
export OMBRISCA_DATA_DIR="$work/data" OMBRISCA_HOME="$work/home"
mkdir -p "$OMBRISCA_HOME"

# Sizes from 20 kB to 195 kB: small files are hashed whole, large ones by
# their head and tail.
python3 - "$work/tree" "$count" "$kFolders" <<'PY'
import os, sys
root, count, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
block = os.urandom(1 << 20)
for i in range(count):
    folder = os.path.join(root, "d%03d" % (i % folders))
    os.makedirs(folder, exist_ok=True)
    size = 20_000 + (i % 8) * 25_000
    start = (i * 7919) % (len(block) - size)
    with open(os.path.join(folder, "f%06d.jpg" % i), "wb") as f:
        f.write(b"%08d" % i + block[start:start + size])
PY
"$cli" index "$work/tree" --label Bench >/dev/null 2>&1 || fail "index failed"
find "$work/tree" -type f | sort >"$work/list"
[ "$(wc -l <"$work/list")" = "$count" ] || fail "the tree does not hold $count files"

seconds() { # seconds COMMAND...: wall time of the command, output dropped
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || fail "$* failed"
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
run_verify() { "$cli" verify; }
run_hash() { xargs -s 1900000 -a "$work/list" -d '\n' "$cli" hash; }
# xargs must hand every path to one process, as verify is one.
[ "$(xargs -s 1900000 -a "$work/list" -d '\n' sh -c 'echo $#' _ | wc -l)" = 1 ] || fail "the paths do not fit one command line"

out=$("$cli" verify 2>/dev/null)
[ -z "$out" ] || fail "verify found damaged copies in a fresh tree: $(echo "$out" | head -3)"
run_hash >/dev/null
verify_times=() hash_times=()
for _ in $(seq "$kRounds"); do
  verify_times+=("$(seconds run_verify)")
  hash_times+=("$(seconds run_hash)")
done
median() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }
v=$(median "${verify_times[@]}")
h=$(median "${hash_times[@]}")
ratio=$(echo "$h / $v" | bc -l)
printf 'verify %d copies: %.3f s (%s)\n' "$count" "$v" "${verify_times[*]}"
printf 'hash   %d files:  %.3f s (%s)\n' "$count" "$h" "${hash_times[*]}"
printf 'ratio hash/verify: %.2f (target >= %.1f)\n' "$ratio" "$kTarget"
if [ "$(echo "$ratio >= $kTarget" | bc -l)" != 1 ]; then
  echo "bench_verify: below target" >&2
  exit 1
fi
