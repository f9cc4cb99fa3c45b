#!/usr/bin/env bash
# The phone's chunk commands for the upload benchmark (Base64 in JSON, the
# credentials ahead of the bytes, as the phone writes them), made before the
# clock starts; upload_sender.cpp sends them.
#
#   upload_commands.sh STATE FILE CHUNK_BYTES NAME OUT_DIR
#       writes OUT_DIR/0000.json … one command per chunk
set -euo pipefail

fail() {
  echo "upload_commands: $*" >&2
  exit 1
}

[ $# -eq 5 ] || fail "usage: upload_commands.sh STATE FILE CHUNK_BYTES NAME OUT_DIR"
mkdir -p "$5"
python3 - "$1" "$2" "$3" "$4" "$5" <<'PY'
import base64, hashlib, json, os, sys
state, path, chunk, name, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
s = json.load(open(state))
size = os.path.getsize(path)
# The program's quick hash: SHA-256 of the whole content up to 128 KiB,
# else of its first and last 64 KiB, then the size in decimal; 20 hex digits.
with open(path, "rb") as f:
    if size <= 128 * 1024:
        body = f.read()
    else:
        body = f.read(64 * 1024)
        f.seek(size - 64 * 1024)
        body += f.read()
digest = hashlib.sha256(body + str(size).encode()).hexdigest()[:20]
record = {"folder": "Camera", "id": digest, "name": name, "size": size}
total = max(1, (size + chunk - 1) // chunk)
with open(path, "rb") as f:
    for i in range(total):
        command = {"chunk_index": i, "command": "send_file_chunk", "device_id": s["device_id"], "file": record,
                   "token": s["token"], "total_chunks": total}
        text = json.dumps(command, separators=(",", ":"))[:-1]
        with open(os.path.join(out, "%04d.json" % i), "wb") as o:
            o.write(text.encode() + b',"bytes":"' + base64.b64encode(f.read(chunk)) + b'"}')
PY
