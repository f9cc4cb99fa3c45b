#!/usr/bin/env python3
"""What a stranger on the network or another user of the PC can do to a
running ombriscad, in figures: the daemon's peak memory under one
unauthenticated 300 MiB command and under 200 hostile connections, how long
the paired phone waits meanwhile, what another local user can read, and how
many files a link to / brings into the catalogue.

    trust_probe.py BIN_DIR PHONE_SIM [--mib 300] [--hostile 200]

BIN_DIR holds ombriscad and ombrisca-cli. Loopback only; every wait is
bounded. Run as root to include the other-user probe (through setpriv, as
user nobody). Prints one JSON object.
"""
import argparse
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request


def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class Daemon:
    def __init__(self, bin_dir, work):
        self.work = work
        self.data = os.path.join(work, "data")
        self.home = os.path.join(work, "home")
        os.makedirs(os.path.join(self.home, "Pictures"), exist_ok=True)
        # One private photo, for the other-user probe to try to fetch.
        subprocess.run(["convert", "-size", "16x16", "xc:blue", os.path.join(self.home, "Pictures", "private.jpg")],
                       check=True)
        env = dict(os.environ, OMBRISCA_DATA_DIR=self.data, OMBRISCA_HOME=self.home, TMPDIR=work,
                   OMBRISCA_PORT_OFFSET="any")
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.out = open(os.path.join(work, "out.txt"), "w")
        self.proc = subprocess.Popen([os.path.join(bin_dir, "ombriscad")], stdout=self.out, stderr=subprocess.STDOUT,
                                     env=env)
        self.log = os.path.join(self.data, "ombrisca.log")
        self.wait_log("PRONTO", 60)
        text = open(self.log, errors="replace").read()
        self.https = int(re.findall(r"HTTPS server avviato su porta (\d+)", text)[-1])
        self.tcp = int(re.findall(r"TCP server avviato su porta (\d+)", text)[-1])
        self.http = int(re.findall(r"HTTP WebView server avviato su 127.0.0.1:(\d+)", text)[-1])

    def wait_log(self, pattern, seconds):
        end = time.time() + seconds
        while time.time() < end:
            if os.path.exists(self.log) and pattern in open(self.log, errors="replace").read():
                return
            time.sleep(0.1)
        raise SystemExit("no '%s' in the log" % pattern)

    def payload(self):
        end = time.time() + 10
        while time.time() < end:
            lines = [l for l in open(self.out.name).read().splitlines() if l.startswith("QR: ")]
            if lines:
                p = json.loads(lines[-1][4:])
                p["ip"] = "127.0.0.1"
                return json.dumps(p)
            time.sleep(0.1)
        raise SystemExit("no pairing payload")

    def peak_mib(self):
        for line in open("/proc/%d/status" % self.proc.pid):
            if line.startswith("VmHWM:"):
                return round(int(line.split()[1]) / 1024, 1)
        return None

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def pair(daemon, sim, state):
    subprocess.run([sim, "pair", state, daemon.payload(), "phone-1"], check=True, capture_output=True, timeout=30)
    s = json.load(open(state))
    s["port"] = daemon.https
    json.dump(s, open(state, "w"))


def timed(cmd, timeout=30):
    start = time.time()
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
        ok = r.returncode == 0
        out = r.stdout
    except subprocess.TimeoutExpired:
        ok, out = False, ""
    return ok, out, time.time() - start


def phone_requests(sim, state, tcp, rounds=5):
    """The phone's /stats over HTTPS and a ping over the upload socket:
    how many were answered, and the slowest."""
    served, slowest = 0, 0.0
    for _ in range(rounds):
        ok, out, took = timed([sim, "call", state, "GET", "/stats"])
        served += ok and out.startswith("200")
        slowest = max(slowest, took)
        ok, out, took = timed([sim, "tcp", state, str(tcp), '{"command":"ping"}'])
        served += ok and '"pong"' in out
        slowest = max(slowest, took)
    return {"served": served, "of": 2 * rounds, "slowest_s": round(slowest, 3)}


def unauthenticated_upload(daemon, mib, token_first):
    """One command of `mib` MiB with a wrong token, before or after the
    content; True when the daemon read it all."""
    head = b'{"command":"send_file","device_id":"x","token":"wrong","bytes":"' if token_first \
        else b'{"command":"send_file","bytes":"'
    tail = b'"}' if token_first else b'","device_id":"x","token":"wrong"}'
    piece = b"A" * (1 << 20)
    try:
        with socket.create_connection(("127.0.0.1", daemon.tcp), timeout=60) as raw:
            with tls_context().wrap_socket(raw) as s:
                s.sendall(head)
                for _ in range(mib):
                    s.sendall(piece)
                s.sendall(tail)
                # The phone's bare FIN; SSLSocket.shutdown would drop TLS.
                socket.socket.shutdown(s, socket.SHUT_WR)
                s.settimeout(120)
                return True, s.recv(1000).decode(errors="replace")
    except (OSError, ssl.SSLError) as e:
        return False, type(e).__name__


def hostile_connections(daemon, count, stop, source, reconnect):
    """`count` idle TLS connections to each phone port, and two strangers
    announcing 256 MiB bodies they send a byte a second, all from address
    `source`; with `reconnect`, each comes back at once when dropped, until
    `stop` is set."""
    def hold(port, opening, each_second):
        first = True
        while not stop.is_set() and (first or reconnect):
            first = False
            try:
                raw = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0))
                s = tls_context().wrap_socket(raw)
                s.sendall(opening)
                s.settimeout(1)
                while not stop.is_set():
                    s.sendall(each_second)
                    try:
                        if s.recv(1) == b"":
                            break
                    except socket.timeout:
                        pass
                s.close()
            except (OSError, ssl.SSLError):
                time.sleep(0.2)

    jobs = [(port, b"", b"") for port in (daemon.https, daemon.tcp) for _ in range(count)]
    jobs += [(daemon.https, b"POST /needed HTTP/1.1\r\nHost: x\r\nContent-Length: 268435456\r\n\r\n", b"{")] * 2
    threads = [threading.Thread(target=hold, args=job, daemon=True) for job in jobs]
    for t in threads:
        t.start()
    return threads


def other_user(daemon):
    """What user nobody can read of the owner's data, through the files and
    the loopback server."""
    if os.geteuid() != 0:
        return "skipped: not root"
    readable = []
    for root, dirs, files in os.walk(daemon.data):
        for name in files:
            path = os.path.join(root, name)
            r = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "head", "-c1", path],
                               capture_output=True)
            if r.returncode == 0:
                readable.append(os.path.relpath(path, daemon.data))
    import sqlite3
    end = time.time() + 30
    ids = []
    while not ids and time.time() < end:
        try:
            ids = sqlite3.connect(os.path.join(daemon.data, "ombrisca.db")).execute("SELECT hash FROM files").fetchall()
        except sqlite3.Error:
            pass
        time.sleep(0.5)
    statuses = {}
    for route in ("image", "thumbnail"):
        url = "http://127.0.0.1:%d/%s?id=%s" % (daemon.http, route, ids[0][0] if ids else "none")
        statuses[route] = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "curl",
                                          "-s", "-o", "/dev/null", "-w", "%{http_code}", url],
                                         capture_output=True, text=True).stdout
    return {"files_readable": readable, "loopback_status": statuses, "catalogued_photo": bool(ids)}


def link_to_root(bin_dir, work):
    """Files catalogued through a link to / inside an indexed folder."""
    folder = os.path.join(work, "linked")
    os.makedirs(folder)
    open(os.path.join(folder, "a.jpg"), "wb").write(b"\xff\xd8\xff\xd9")
    os.symlink("/", os.path.join(folder, "root"))
    env = dict(os.environ, OMBRISCA_DATA_DIR=os.path.join(work, "linkdata"), OMBRISCA_HOME=os.path.join(work, "home"))
    try:
        rc = subprocess.run([os.path.join(bin_dir, "ombrisca-cli"), "index", folder], capture_output=True,
                            timeout=120, env=env).returncode
    except subprocess.TimeoutExpired:
        rc = "still running after 120 s, killed"
    import sqlite3
    db = sqlite3.connect(os.path.join(work, "linkdata", "ombrisca.db"))
    outside = db.execute("SELECT COUNT(*) FROM copies WHERE path LIKE 'root/%'").fetchone()[0]
    return {"rc": rc, "copies_through_link": outside}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin_dir")
    ap.add_argument("sim")
    ap.add_argument("--mib", type=int, default=300)
    ap.add_argument("--hostile", type=int, default=200)
    a = ap.parse_args()
    report = {}
    with tempfile.TemporaryDirectory() as work:
        # Open to all, like a home folder: only Ombrisca's own folder may
        # keep the other user out.
        os.chmod(work, 0o755)
        # 1. One unauthenticated command of --mib MiB, credentials after
        #    the content and before it; the phone is asked meanwhile.
        for token_first in (False, True):
            d = Daemon(a.bin_dir, os.path.join(work, "upload%d" % token_first))
            state = os.path.join(d.work, "phone.json")
            pair(d, a.sim, state)
            result = {}
            attack = threading.Thread(
                target=lambda: result.update(zip(("read_all", "reply"), unauthenticated_upload(d, a.mib, token_first))))
            attack.start()
            time.sleep(1)
            during = phone_requests(a.sim, state, d.tcp)
            attack.join(600)
            report["unauth_%dMiB_%s" % (a.mib, "token_first" if token_first else "token_last")] = {
                "daemon_peak_mib": d.peak_mib(), "daemon_alive": d.alive(), "phone_during": during, **result}
            d.stop()
        # 2. Hostile connections on both phone ports: held idle from the
        #    phone's own address; then reconnecting at once whenever
        #    dropped, from another address (a stranger on the network) and
        #    from the phone's own (possible only on loopback or behind the
        #    same router).
        for name, source, reconnect in (("idle_from_phone_address", "127.0.0.1", False),
                                        ("flood_from_other_address", "127.0.0.2", True),
                                        ("flood_from_phone_address", "127.0.0.1", True)):
            d = Daemon(a.bin_dir, os.path.join(work, "crowd_" + name))
            state = os.path.join(d.work, "phone.json")
            pair(d, a.sim, state)
            stop = threading.Event()
            threads = hostile_connections(d, a.hostile, stop, source, reconnect)
            time.sleep(5)
            during = phone_requests(a.sim, state, d.tcp)
            stop.set()
            report["hostile_%d_per_port_%s" % (a.hostile, name)] = {
                "daemon_peak_mib": d.peak_mib(), "daemon_alive": d.alive(), "phone_during": during}
            if name == "idle_from_phone_address":
                # 3. Another user of the PC.
                report["other_user"] = other_user(d)
            d.stop()
            for t in threads:
                t.join(5)
        # 4. A link to / inside a catalogued folder.
        report["link_to_root"] = link_to_root(a.bin_dir, work)
    print(json.dumps(report, indent=1))


if __name__ == "__main__":
    sys.exit(main())
