#!/usr/bin/env bash
# The road of a photo from the phone against a running ombriscad on
# loopback, all in one run:
#  (a) a 1 GiB file uploaded in 4 MiB chunks (Base64 in JSON, one TLS
#      connection per chunk, written in place, the hash checked, recorded),
#      sent by upload_sender.cpp (built here) from commands made before the
#      clock starts (upload_commands.sh), so that the sender is not what is
#      measured: decoded bytes per second from the first chunk to the
#      recorded file, against a raw TLS
#      transfer of the same bytes on loopback into a file on the same disk
#      (socat to socat with the same certificate). Rounds alternate upload
#      and raw; medians are reported, with the CPU time ombriscad spent per
#      upload. Peak memory of ombriscad.
#  (b) /thumbnails_batch of 1,000 cached thumbnails (about 10 KiB each):
#      requests per second on one keep-alive HTTPS connection and the size of
#      the packed reply.
#
# usage: bench_upload.sh APP_DIR PHONE_SIM [MIB] [ROUNDS]
set -euo pipefail

fail() {
  echo "bench_upload: $*" >&2
  exit 1
}

[ $# -ge 2 ] || fail "usage: bench_upload.sh APP_DIR PHONE_SIM [MIB] [ROUNDS]"
app=$(realpath "$1")
sim=$(realpath "$2")
mib=${3:-1024}
readonly kChunk=$((4 * 1024 * 1024))
readonly kRounds=${4:-3}
here="$(dirname "${BASH_SOURCE[0]}")"
readonly kThumbs=1000
readonly kBatchRequests=20
command -v socat >/dev/null || fail "socat is not installed"
source "$here/phone_bench_lib.sh"
sender="$work/upload_sender"
"${CXX:-c++}" -O2 -std=c++20 -o "$sender" "$here/upload_sender.cpp" -lssl -lcrypto || fail "the sender did not build"
now() { date +%s.%N; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# CPU seconds ombriscad has used so far.
cpu() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$pid/stat"; }

start
pair_phone
tcp=$(sed -n 's/.*TCP server avviato su porta //p' "$log" | tail -1)
[ -n "$tcp" ] || fail "no upload socket"

echo "making a ${mib} MiB file"
python3 - "$work/src.jpg" "$mib" <<'PY'
import os, sys
block = os.urandom(1 << 20)
with open(sys.argv[1], "wb") as f:
    f.write(b"\xff\xd8\xff\xe0" + block[4:])
    for _ in range(int(sys.argv[2]) - 1):
        f.write(block)
PY
src="$work/src.jpg"
bytes=$(stat -c %s "$src")
dest_dir="$OMBRISCA_HOME/Pictures/DCIM/Camera/$(date +%Y)"

cert="$OMBRISCA_DATA_DIR/ombrisca_cert.pem"
key="$OMBRISCA_DATA_DIR/ombrisca_key.pem"
upload_times=()
upload_cpu=()
raw_times=()
for ((r = 1; r <= kRounds; r++)); do
  # A new name each round, so nothing is found already on disk; the content
  # is the same, so the hash row of the first round is adopted.
  name="round$r.jpg"
  rm -rf "$work/commands"
  "$here/upload_commands.sh" "$work/phone.json" "$src" "$kChunk" "$name" "$work/commands"
  sync
  c0=$(cpu)
  took=$("$sender" "$tcp" "$work/commands"/*.json) || fail "upload round $r failed"
  c1=$(cpu)
  cmp -s "$src" "$dest_dir/$name" || fail "the uploaded file differs"
  upload_times+=("$took")
  upload_cpu+=("$(echo "$c1 - $c0" | bc -l)")

  # The reference: the same bytes over TLS into a file, nothing else.
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  rm -f "$work/raw.bin"
  socat -b 1048576 -u "OPENSSL-LISTEN:$port,bind=127.0.0.1,reuseaddr,cert=$cert,key=$key,verify=0" \
    "CREATE:$work/raw.bin" &
  server=$!
  sleep 0.5
  t0=$(now)
  socat -b 1048576 -u "FILE:$src" "OPENSSL:127.0.0.1:$port,verify=0" || fail "raw TLS transfer failed"
  wait "$server" || true
  sync "$work/raw.bin"
  t1=$(now)
  [ "$(stat -c %s "$work/raw.bin")" = "$bytes" ] || fail "the raw transfer lost bytes"
  raw_times+=("$(echo "$t1 - $t0" | bc -l)")
done
peak_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")

# (b) 1,000 cached thumbnails in one packed reply.
python3 - "$OMBRISCA_DATA_DIR/thumbnails" "$kThumbs" "$work/hashes.json" <<'PY'
import hashlib, json, os, sys
root, count, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
hashes = []
for i in range(count):
    h = hashlib.sha256(b"thumb%d" % i).hexdigest()
    os.makedirs(os.path.join(root, h[:2]), exist_ok=True)
    with open(os.path.join(root, h[:2], h + ".jpg"), "wb") as f:
        f.write(b"\xff\xd8\xff\xe0" + os.urandom(10 * 1024))
    hashes.append(h)
json.dump(hashes, open(out, "w"))
PY
batch_bytes=$("$sim" call "$work/phone.json" POST /thumbnails_batch "@$work/hashes.json" | tail -n +2 | head -c -1 | wc -c)
batch=$("$sim" bench "$work/phone.json" POST /thumbnails_batch "$kBatchRequests" "@$work/hashes.json")
grep -q "^status 200: $kBatchRequests$" <<<"$batch" || fail "/thumbnails_batch: $batch"
batch_rate=$(sed -n 's/.*: \([0-9.]*\) requests\/s$/\1/p' <<<"$batch")

upload=$(median "${upload_times[@]}")
raw=$(median "${raw_times[@]}")
busy=$(median "${upload_cpu[@]}")
echo "(a) upload of $((bytes / 1024 / 1024)) MiB in $((kChunk / 1024 / 1024)) MiB chunks, median of $kRounds:" \
  "$(echo "$bytes / $upload / 1048576" | bc -l | xargs printf '%.1f') MiB/s (${upload} s; rounds ${upload_times[*]})"
echo "    raw TLS transfer into a file: $(echo "$bytes / $raw / 1048576" | bc -l | xargs printf '%.1f') MiB/s" \
  "(${raw} s; rounds ${raw_times[*]})"
echo "    ratio to the raw transfer: $(echo "$raw / $upload" | bc -l | xargs printf '%.3f')"
echo "    ombriscad CPU per upload: ${busy} s ($(echo "100 * $busy / $upload" | bc -l | xargs printf '%.0f') % of the time)"
echo "    peak memory of ombriscad: $((peak_kib / 1024)) MiB"
echo "(b) /thumbnails_batch of $kThumbs cached thumbnails: $batch_rate requests/s," \
  "$((batch_bytes / 1024)) KiB each reply"
