#!/usr/bin/env python3
"""A stand-in for the map's tile service on loopback: every
/v1/tile/<style>/<z>/<x>/<y>.png answers a 256 x 256 PNG drawn from its
coordinates (a muted ground, a fine grid and the tile's border), so that the
map draws a real tiled background without the network. Every request path is
appended to the file given with --log.

usage: tile_server.py PORT_FILE [--log FILE]
The chosen port is written to PORT_FILE once the server listens."""
import http.server
import re
import struct
import sys
import zlib

TILE = re.compile(r"^/v1/tile/[a-z-]+/(\d+)/(\d+)/(\d+)\.png(\?.*)?$")


def png(z, x, y):
    # A colour per tile, so that neighbouring tiles can be told apart.
    base = (200 + (x * 7 + z * 3) % 30, 210 + (y * 5) % 25, 190 + (x + y) % 20)
    rows = []
    for py in range(256):
        row = bytearray(b"\x00")
        for px in range(256):
            if px == 0 or py == 0:
                row += b"\x70\x78\x88"
            elif px % 32 == 0 or py % 32 == 0:
                row += bytes(c - 25 for c in base)
            else:
                row += bytes(base)
        rows.append(bytes(row))
    raw = zlib.compress(b"".join(rows), 6)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 256, 256, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", raw) + chunk(b"IEND", b""))


class Handler(http.server.BaseHTTPRequestHandler):
    log_file = None

    def do_GET(self):
        if Handler.log_file:
            with open(Handler.log_file, "a") as f:
                f.write(self.path + "\n")
        m = TILE.match(self.path)
        if not m:
            self.send_error(404)
            return
        body = png(int(m.group(1)), int(m.group(2)), int(m.group(3)))
        self.send_response(200)
        self.send_header("Content-Type", "image/png")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    args = sys.argv[1:]
    if "--log" in args:
        i = args.index("--log")
        Handler.log_file = args[i + 1]
        del args[i:i + 2]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(args[0], "w") as f:
        f.write(str(server.server_address[1]))
    server.serve_forever()


if __name__ == "__main__":
    main()
