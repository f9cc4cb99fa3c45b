#!/usr/bin/env bash
# ombrisca-cli search --geocode against a stand-in geocoding service on
# loopback: the file named after a town, then the photos taken in the town's
# box merged in newest first; a bare file type is never looked up; a service
# that does not answer leaves the text hits.
set -euo pipefail
cli="$(realpath "$1")"
source "$(dirname "${BASH_SOURCE[0]}")/smoke_lib.sh"
cli_profile cli_search_geocode
need_tools convert sqlite3 python3

photos="$work/photos"
make_photos "$photos/Bologna" 1 centro_
make_photos "$photos/Gita" 3 gita_
make_photos "$photos/Varie" 1 jpg_
"$cli" index "$photos" --label Foto >/dev/null || fail "index exited with $?"
# Positions and times as a camera would have written them: two of the trip
# in the town, one far away.
sqlite3 "$db" "UPDATE files SET lat = 44.494, lng = 11.343, created_at = 1700000000000 WHERE name = 'centro_00000.jpg';
  UPDATE files SET lat = 44.50, lng = 11.35, created_at = 1710000000000 WHERE name = 'gita_00000.jpg';
  UPDATE files SET lat = 44.48, lng = 11.30, created_at = 1690000000000 WHERE name = 'gita_00001.jpg';
  UPDATE files SET lat = 41.90, lng = 12.49, created_at = 1720000000000 WHERE name = 'gita_00002.jpg';"

# The stand-in: one place for any text, each request's path appended to a file.
cat >"$work/geocoder.py" <<'PY'
import http.server, json, sys
port_file, requests = sys.argv[1], sys.argv[2]
place = {"city": "Bologna", "country": "Italia", "formatted": "Bologna, BO, Italia", "lat": 44.49, "lon": 11.34,
         "result_type": "city", "bbox": {"lon1": 11.2, "lat1": 44.4, "lon2": 11.5, "lat2": 44.6}}
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(requests, "a") as f:
            f.write(self.path + "\n")
        body = json.dumps({"features": [{"properties": place}]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
open(port_file, "w").write(str(server.server_address[1]))
server.serve_forever()
PY
setsid python3 "$work/geocoder.py" "$work/port" "$work/requests" &
pid=$! # the library's clean-up ends it
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || fail "the geocoding stand-in did not start"
sqlite3 "$db" "INSERT INTO settings (device_id, key, value) VALUES
  ('local', 'geocoding_base_url', 'http://127.0.0.1:$(cat "$work/port")'),
  ('local', 'map_service_key', '0123456789abcdef0123456789abcdef')"

names() { python3 -c 'import json,sys; print(" ".join(json.loads(l)["name"] + ":" + json.loads(l)["matched_field"] for l in sys.stdin if l.strip()))'; }

out="$("$cli" search Bologna --geocode --log-level 1 2>"$work/err")" || fail "search --geocode exited with $?: $(cat "$work/err")"
got="$(names <<<"$out")"
[ "$got" = "gita_00000.jpg:place centro_00000.jpg:copies_path gita_00001.jpg:place" ] || fail "merged: $got"
grep -q '^place: Bologna, Italia$' "$work/err" || fail "the place is not named: $(cat "$work/err")"
grep -q '^/v1/geocode/search?text=Bologna&.*limit=1&lang=it' "$work/requests" || fail "request: $(cat "$work/requests")"
grep -q '\[GEO\] MERGED tot=3' "$log" || fail "level 1 lines missing"

# Without --geocode, only the text hit; a bare file type is never looked up.
got="$("$cli" search Bologna | names)"
[ "$got" = "centro_00000.jpg:copies_path" ] || fail "text only: $got"
before="$(wc -l <"$work/requests")"
got="$("$cli" search "JPG" --geocode | names | wc -w)"
[ "$got" = 5 ] || fail "jpg finds $got files"
[ "$(wc -l <"$work/requests")" = "$before" ] || fail "a file type was looked up"

# A service that is gone: the text hits, and the error in the log.
kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
got="$("$cli" search Bologna --geocode 2>/dev/null | names)"
[ "$got" = "centro_00000.jpg:copies_path" ] || fail "without the service: $got"
grep -q '^.\{21\}Geo-merge error: ' "$log" || fail "no Geo-merge error logged"

rc=0; "$cli" search Bologna --log-level 5 >/dev/null 2>&1 || rc=$?
[ "$rc" -eq 2 ] || [ "$rc" -eq 1 ] || fail "a wrong log level was taken (exit $rc)"
echo "1 passed, 0 failed"
