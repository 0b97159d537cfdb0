#!/usr/bin/env python3
"""Hostile peers and clients against one WexaServer on loopback, while legitimate users work.

A WexaServer publishes one file; this script is its index server (a scripted one on a loopback
UDP port, so that it can also forge the index's answers) and its users: a peer that fetches
blocks over the peer wire, a viewer that streams the file over HTTP, a new HTTP client and a
control client, each probing once a second. Each attack runs for a bounded time with a bounded
number of connections or datagrams, then stops; the script samples the server's threads,
descriptors, resident memory and CPU meanwhile, counts the probes that were served, and measures
how long after the attack every kind of user is served again.

Everything goes to 127.0.0.0/8. Processes are ended by their own PID only.
"""
import argparse
import errno
import json
import os
import random
import resource
import select
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from wexa_e2e import Server, TempRoot, check, free_port, wait_until  # noqa: E402

FILE_NAME = "movie.rmvb"
FILE_SIZE = 16 * 1024 * 1024
CLK_TCK = os.sysconf("SC_CLK_TCK")
WEXA_NAME = b"WEXA protocol" + bytes(6)


def source(i, third=10):
    """A loopback source address of its own for attacker connection i."""
    return "127.%d.%d.%d" % (third + i // 62500, (i // 250) % 250 + 1, i % 250 + 1)


def recv_exact(s, n, deadline):
    out = b""
    while len(out) < n:
        left = deadline - time.time()
        if left <= 0:
            raise socket.timeout()
        s.settimeout(left)
        chunk = s.recv(n - len(out))
        if not chunk:
            raise ConnectionError("closed")
        out += chunk
    return out


# --- the scripted index ---

class ScriptedIndex:
    """Answers log-ins (accepted) and keep-alives; remembers the server's index socket."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.server_addr = None
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        self.sock.settimeout(0.2)
        while self.running:
            try:
                data, addr = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(data) < 8:
                continue
            length, mtype, seq = struct.unpack(">HHI", data[:8])
            if mtype == 769 and len(data) >= 36:  # log-in: accepted
                self.server_addr = addr
                answer = struct.pack(">HHI", 16, 769, seq) + socket.inet_aton(addr[0]) + struct.pack(">HBB", addr[1], 0, 0)
                self.sock.sendto(answer, addr)
            elif mtype == 771:  # keep-alive: answered with the same header
                self.sock.sendto(struct.pack(">HHI", 8, 771, seq), addr)

    def forge(self, data):
        self.sock.sendto(data, self.server_addr)

    def stop(self):
        self.running = False
        self.thread.join()
        self.sock.close()


# --- sampling ---

class Sampler:
    """Threads, descriptors, resident memory and CPU of one process, four times a second."""

    def __init__(self, pid):
        self.pid = pid
        self.lock = threading.Lock()
        self.reset()
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def read(self):
        try:
            with open("/proc/%d/status" % self.pid) as f:
                st = dict(line.split(":", 1) for line in f if ":" in line)
            threads = int(st["Threads"])
            rss_kib = int(st["VmRSS"].split()[0])
            fds = len(os.listdir("/proc/%d/fd" % self.pid))
            with open("/proc/%d/stat" % self.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks = int(fields[11]) + int(fields[12])
            return threads, fds, rss_kib, ticks
        except (OSError, KeyError, ValueError, IndexError):
            return None

    def reset(self):
        with self.lock:
            self.peak = [0, 0, 0]
            self.start = None
            self.last = None

    def run(self):
        while self.running:
            s = self.read()
            if s:
                with self.lock:
                    now = (time.time(), s[3])
                    if self.start is None:
                        self.start = now
                    self.last = now
                    for k in range(3):
                        self.peak[k] = max(self.peak[k], s[k])
            time.sleep(0.25)

    def window(self):
        """Peaks since the last reset, and CPU as a percentage of one core."""
        with self.lock:
            cpu = 0.0
            if self.start and self.last and self.last[0] > self.start[0]:
                cpu = 100.0 * (self.last[1] - self.start[1]) / CLK_TCK / (self.last[0] - self.start[0])
            return {"threads": self.peak[0], "fds": self.peak[1], "rss_mib": round(self.peak[2] / 1024.0, 1),
                    "cpu": round(cpu, 1)}

    def now(self):
        s = self.read()
        return {"threads": s[0], "fds": s[1], "rss_mib": round(s[2] / 1024.0, 1)} if s else None

    def stop(self):
        self.running = False
        self.thread.join()


# --- legitimate users ---

class Users:
    """A fetching peer, an HTTP viewer that streams, a new HTTP client and a control client."""

    def __init__(self, ctx):
        self.ctx = ctx
        self.lock = threading.Lock()
        self.results = {"peer": [], "http": [], "control": []}
        self.viewer_times = []
        self.running = True
        self.threads = [threading.Thread(target=self.loop, args=(k, f), daemon=True)
                        for k, f in (("peer", self.peer_probe), ("http", self.http_probe),
                                     ("control", self.control_probe))]
        self.threads.append(threading.Thread(target=self.viewer, daemon=True))
        for t in self.threads:
            t.start()

    def loop(self, kind, probe):
        while self.running:
            t0 = time.time()
            try:
                ok = probe()
            except (OSError, ConnectionError, ValueError, struct.error):
                ok = False
            with self.lock:
                self.results[kind].append((t0, ok))
            time.sleep(max(0.0, 1.0 - (time.time() - t0)))

    def peer_probe(self):
        """Handshake, interested, four 16 KiB blocks of piece 0, within 8 s."""
        c = self.ctx
        deadline = time.time() + 8
        s = socket.socket()
        try:
            s.bind(("127.0.0.250", 0))
            s.settimeout(3)
            s.connect(("127.0.0.1", c.peer_port))
            peer_id = b"-LEGIT-" + os.urandom(13)
            s.sendall(bytes([19]) + WEXA_NAME + bytes(8) + c.task_hash + peer_id)
            recv_exact(s, 68, deadline)
            s.sendall(struct.pack(">IB", 1, 2))
            asked = False
            blocks = 0
            while blocks < 4:
                n = struct.unpack(">I", recv_exact(s, 4, deadline))[0]
                body = recv_exact(s, n, deadline) if n else b""
                if body[:1] == b"\x01" and not asked:  # unchoke
                    s.sendall(b"".join(struct.pack(">IBIII", 13, 6, 0, k * 16384, 16384) for k in range(4)))
                    asked = True
                elif body[:1] == b"\x07":
                    blocks += 1
            return True
        finally:
            s.close()

    def http_probe(self):
        """A new client asks for the first KiB and gets it within 5 s."""
        c = self.ctx
        deadline = time.time() + 5
        s = socket.socket()
        try:
            s.bind(("127.0.0.251", 0))
            s.settimeout(3)
            s.connect(("127.0.0.1", c.http_port))
            s.sendall(("GET /%d/%s/%s HTTP/1.1\r\nRange: bytes=0-1023\r\n\r\n" % (FILE_SIZE, c.link, FILE_NAME)).encode())
            got = b""
            while b"\r\n\r\n" not in got:
                got += recv_exact(s, 1, deadline)
            if not got.startswith(b"HTTP/1.1 206"):
                return False
            recv_exact(s, 1024, deadline)
            return True
        finally:
            s.close()

    def control_probe(self):
        """Server information (1037) within 5 s."""
        deadline = time.time() + 5
        s = socket.socket()
        try:
            s.settimeout(3)
            s.connect(("127.0.0.1", self.ctx.control_port))
            s.sendall(struct.pack(">II", 8, 1037))
            length = struct.unpack(">I", recv_exact(s, 8, deadline)[:4])[0]
            recv_exact(s, length - 8, deadline)
            return True
        finally:
            s.close()

    def viewer(self):
        """One stream of the whole file at the HTTP send limit; reconnects when it ends."""
        c = self.ctx
        while self.running:
            s = socket.socket()
            try:
                s.bind(("127.0.0.252", 0))
                s.settimeout(1)
                s.connect(("127.0.0.1", c.http_port))
                s.sendall(("GET /%d/%s/%s HTTP/1.1\r\n\r\n" % (FILE_SIZE, c.link, FILE_NAME)).encode())
                while self.running:
                    try:
                        data = s.recv(65536)
                    except socket.timeout:
                        continue
                    if not data:
                        break
                    with self.lock:
                        self.viewer_times.append(time.time())
            except OSError:
                time.sleep(0.5)
            finally:
                s.close()

    def summary(self, t0, t1):
        """Probes served in [t0, t1) and the viewer's longest wait for data in it."""
        out = {}
        with self.lock:
            for kind, rs in self.results.items():
                sel = [ok for (t, ok) in rs if t0 <= t < t1]
                out[kind] = "%d/%d" % (sum(sel), len(sel))
            times = [t for t in self.viewer_times if t0 <= t < t1]
        edges = [t0] + times + [t1]
        out["viewer_gap_s"] = round(max(b - a for a, b in zip(edges, edges[1:])), 1)
        return out

    def recovered(self, since, timeout=60):
        """Seconds after `since` until a peer, a new HTTP client and a control client are each
        served, and the viewer has received data again (None: not within timeout)."""
        deadline = since + timeout
        while time.time() < deadline:
            with self.lock:
                firsts = []
                for kind, rs in self.results.items():
                    ok = [t for (t, good) in rs if t >= since and good]
                    firsts.append(ok[0] if ok else None)
                v = [t for t in self.viewer_times if t >= since]
                firsts.append(v[0] if v else None)
            if all(f is not None for f in firsts):
                return round(max(firsts) - since + 1.0, 1)  # a probe takes up to a second to start
            time.sleep(0.25)
        return None

    def stop(self):
        self.running = False
        for t in self.threads:
            t.join(10)


# --- attacks: each holds its connections for `hold` seconds, then closes them ---

def connect_many(n, port, third=10, payload=None, pace=0.0):
    """n non-blocking connects from distinct loopback sources (each then sends payload)."""
    socks = []
    for i in range(n):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.bind((source(i, third), 0))
            s.connect_ex(("127.0.0.1", port))
        except OSError:
            s.close()
            continue
        socks.append(s)
        if pace:
            time.sleep(pace)
    if payload:
        time.sleep(0.5)
        for s in socks:
            try:
                s.send(payload)
            except OSError:
                pass
    return socks


def alive(socks):
    """Connections the server has not closed (nothing to read, or data but no end)."""
    p = select.poll()
    for s in socks:
        p.register(s.fileno(), select.POLLIN)
    ready = {fd for fd, ev in p.poll(0)}
    n = 0
    for s in socks:
        if s.fileno() in ready:
            try:
                if s.recv(1, socket.MSG_PEEK) == b"":
                    continue
            except OSError:
                continue
        n += 1
    return n


def _readable(s, ms):
    p = select.poll()
    p.register(s.fileno(), select.POLLIN)
    return bool(p.poll(ms))


def close_all(socks):
    for s in socks:
        s.close()


def attack_peer_silent(ctx, n, hold):
    socks = connect_many(n, ctx.peer_port)
    time.sleep(hold)
    note = "%d of %d still open after %ds" % (alive(socks), len(socks), hold)
    close_all(socks)
    return note


def attack_peer_prehandshake(ctx, n, hold):
    socks = connect_many(n, ctx.peer_port, third=20, payload=b"\x13")
    time.sleep(hold)
    note = "%d of %d still open after %ds" % (alive(socks), len(socks), hold)
    close_all(socks)
    return note


def attack_squat(ctx, n, hold):
    """n handshaken connections that send one keep-alive a minute (one in the hold time)."""
    socks = []
    for i in range(n):
        s = socket.socket()
        s.bind((source(i, 30), 0))
        s.settimeout(3)
        try:
            s.connect(("127.0.0.1", ctx.peer_port))
            s.sendall(bytes([19]) + WEXA_NAME + bytes(8) + ctx.task_hash + b"-SQUAT-" + os.urandom(13))
            socks.append(s)
        except OSError:
            s.close()
    t0 = time.time()
    kept = False
    while time.time() - t0 < hold:
        for s in socks:
            try:
                s.setblocking(False)
                while s.recv(65536):
                    pass
            except OSError:
                pass
        if not kept and time.time() - t0 > 30:
            for s in socks:
                try:
                    s.send(bytes(4))
                except OSError:
                    pass
            kept = True
        time.sleep(1)
    note = "%d of %d squatters still connected after %ds" % (alive(socks), len(socks), hold)
    close_all(socks)
    return note


def attack_udp_reflect(ctx, n, hold):
    """n 'open' datagrams from n spoofed sources to the index socket; bytes back counted."""
    if not ctx.index.server_addr:
        return "no index socket seen"
    socks = []
    sent = 0
    for i in range(n):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind((source(i, 40), 0))
        u.setblocking(False)
        # "open", then a data datagram with the task's handshake, as a peer would.
        hs = bytes([19]) + WEXA_NAME + bytes(8) + ctx.task_hash + b"-SPOOF-" + os.urandom(13)
        for d in (struct.pack(">I", 13) + struct.pack("<II", 0, 0) + b"\x01",
                  struct.pack(">I", 13 + len(hs)) + struct.pack("<II", 1, 1) + b"\x04" + hs):
            u.sendto(d, ctx.index.server_addr)
            sent += len(d)
        socks.append(u)
    got = 0
    p = select.poll()
    by_fd = {u.fileno(): u for u in socks}
    for fd in by_fd:
        p.register(fd, select.POLLIN)
    t0 = time.time()
    while time.time() - t0 < hold:
        for fd, _ in p.poll(500):
            try:
                while True:
                    got += len(by_fd[fd].recv(65536))
            except OSError:
                pass
    for u in socks:
        u.close()
    return "%d bytes in, %d bytes back (%.1fx) in %ds" % (sent, got, got / max(sent, 1), hold)


def attack_forged_intro(ctx, n, hold):
    """n forged introductions (from the index's own address) naming a loopback target."""
    if not ctx.index.server_addr:
        return "no index socket seen"
    target = socket.socket()
    target.bind(("127.0.0.99", 0))
    target.listen(64)
    target.setblocking(False)
    port = target.getsockname()[1]
    for i in range(n):
        m = struct.pack(">HHI", 56, 786, random.getrandbits(32)) + ctx.task_hash + b"-FORGE-" + os.urandom(13)
        m += socket.inet_aton("127.0.0.99") + struct.pack(">HB", port, 0) + b"\0"
        ctx.index.forge(m)
        time.sleep(0.05)
    accepted = 0
    t0 = time.time()
    while time.time() - t0 < hold:
        if _readable(target, 500):
            try:
                c, _ = target.accept()
                accepted += 1
                c.close()
            except OSError:
                pass
    target.close()
    return "%d forged introductions, %d connections made to the target" % (n, accepted)


def attack_http_silent(ctx, n, hold):
    socks = connect_many(n, ctx.http_port, third=50)
    time.sleep(hold)
    note = "%d of %d still open after %ds" % (alive(socks), len(socks), hold)
    close_all(socks)
    return note


def http_raw(ctx, text, wait=3.0):
    s = socket.socket()
    s.bind(("127.0.0.253", 0))
    s.settimeout(3)
    s.connect(("127.0.0.1", ctx.http_port))
    s.sendall(text)
    got = b""
    deadline = time.time() + wait
    closed = False
    while time.time() < deadline:
        s.settimeout(max(0.05, deadline - time.time()))
        try:
            d = s.recv(65536)
        except socket.timeout:
            break
        if not d:
            closed = True
            break
        got += d
    s.close()
    return got, closed


def attack_http_inputs(ctx, n, hold):
    notes = []
    path = "/%d/%s/%s" % (FILE_SIZE, ctx.link, FILE_NAME)
    got, _ = http_raw(ctx, ("GET %s\r\nSet-Cookie: injected=1\r\nX: HTTP/1.1\r\nUser-Agent: NSPlayer/9\r\n\r\n" % path).encode())
    head = got.split(b"\r\n\r\n")[0]
    notes.append("CRLF path: %s, injected header %s" % (head.split(b"\r\n")[0].decode(errors="replace"),
                                                      "present" if b"\r\nSet-Cookie: injected" in head else "absent"))
    got, closed = http_raw(ctx, ("GET /4294967295/%s/%s HTTP/1.1\r\nRange: bytes=%d-\r\n\r\n" %
                                 (ctx.link, FILE_NAME, FILE_SIZE - 20000)).encode(), wait=4.0)
    first = got.split(b"\r\n")[0].decode(errors="replace")
    notes.append("total 4294967295: %s%s" % (first, "" if closed or not first.startswith("HTTP/1.1 2")
                                             else " (connection left waiting after the real end)"))
    # A private file outside the published folder stands for /etc/passwd (any file the server
    # can read); the server runs with WEXA_PUBLISH_ROOTS naming its media folder.
    secret = ctx.server.home + "private/"
    os.makedirs(secret, exist_ok=True)
    with open(secret + "keys.rmvb", "wb") as f:
        f.write(os.urandom(100000))
    r = ctx.server.ctl("publish", secret + "keys.rmvb")
    published = False
    for _ in range(20):  # the publish job runs after the answer
        listed = ctx.server.ctl("--json", "list", "--folder", secret)
        published = listed.returncode == 0 and "keys.rmvb" in listed.stdout
        if published:
            break
        time.sleep(0.5)
    notes.append("publish a file outside the roots: wexactl exit %d, %s" %
                 (r.returncode, "published" if published else "not published"))
    if published:
        ctx.server.ctl("withdraw", secret)
    return "; ".join(notes)


def attack_fd_exhaust(ctx, n, hold):
    """Against a server limited to 256 descriptors: n silent connections each to the peer and
    HTTP ports, more than the limit."""
    socks = connect_many(n, ctx.peer_port, third=60, pace=0.001)
    socks += connect_many(n // 4, ctx.http_port, third=70, pace=0.001)
    time.sleep(hold)
    note = "%d of %d still open after %ds" % (alive(socks), len(socks), hold)
    close_all(socks)
    return note


ATTACKS = {
    "peer-silent": (attack_peer_silent, 5000, 20),
    "peer-prehandshake": (attack_peer_prehandshake, 5000, 20),
    "slot-squat": (attack_squat, 8, 45),
    "udp-reflect": (attack_udp_reflect, 64, 15),
    "forged-intro": (attack_forged_intro, 20, 10),
    "http-silent": (attack_http_silent, 5000, 20),
    "http-inputs": (attack_http_inputs, 1, 1),
    "fd-exhaust": (attack_fd_exhaust, 400, 15),
}


class Context:
    pass


def http_listens(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=3).close()
        return True
    except OSError:
        return False


def start_server(a, root, name, limited):
    index = ScriptedIndex()
    srv = Server(a.server, a.ctl, root, name, "127.0.0.1:%d" % index.port)
    srv.env["WEXA_PUBLISH_ROOTS"] = srv.home + "Media"
    media = srv.home + "Media/"
    os.makedirs(media, exist_ok=True)
    with open(media + FILE_NAME, "wb") as f:
        f.write(os.urandom(FILE_SIZE))
    if limited:
        # The server raises its soft descriptor limit to the hard one: lower both. prlimit and
        # the shell exec, so the PID is the server's.
        wrapper = srv.home + "limited.sh"
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec prlimit --nofile=256:256 "%s" "$@"\n' % srv.binary)
        os.chmod(wrapper, 0o755)
        srv.binary = wrapper
    for attempt in range(3):
        srv.start()
        if http_listens(srv.http):
            break
        # A port picked free was taken meanwhile (by one of the many client sockets before).
        srv.stop()
        srv.http = free_port()
        srv.env["WEXA_PEER_PORT"] = str(free_port())
        srv.write_config()
    check(http_listens(srv.http), "the HTTP gateway did not start")
    srv.ok("publish", media)
    task = wait_until("the published task", lambda: srv.tasks(media), 120)[0]
    rec = [r for r in json.loads(srv.ok("--json", "report")) if r.get("hash") == task["hash"]]
    ctx = Context()
    ctx.server, ctx.index = srv, index
    ctx.task_hash = bytes.fromhex(task["hash"])
    ctx.link = rec[0]["link_hash"] if rec else None
    ctx.peer_port = int(srv.env["WEXA_PEER_PORT"])
    ctx.http_port = srv.http
    ctx.control_port = srv.control
    wait_until("the server's log-in at the scripted index", lambda: index.server_addr, 30)
    return ctx


def run_attack(ctx, name, users, sampler, results, scale):
    fn, n, hold = ATTACKS[name]
    n = max(1, int(n * scale)) if n > 1 else n
    if ctx.server.proc.poll() is not None:
        results.append({"attack": name, "note": "server not running"})
        return
    time.sleep(3)
    sampler.reset()
    t0 = time.time()
    note = fn(ctx, n, hold)
    t1 = time.time()
    row = {"attack": name, "count": n, "seconds": round(t1 - t0)}
    row.update(sampler.window())
    row.update(users.summary(t0, t1))
    row["recovery_s"] = users.recovered(t1) if ctx.server.proc.poll() is None else None
    after = sampler.now()
    row["after"] = after
    row["note"] = note + ("" if ctx.server.proc.poll() is None else "; SERVER EXITED (%d)" % ctx.server.proc.returncode)
    results.append(row)
    print(json.dumps(row), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", required=True)
    ap.add_argument("--ctl", required=True)
    ap.add_argument("--attacks", default=",".join(ATTACKS))
    ap.add_argument("--scale", type=float, default=1.0, help="multiplies every connection count")
    ap.add_argument("--out", help="write the rows as JSON here")
    a = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))

    names = [x for x in a.attacks.split(",") if x]
    for x in names:
        check(x in ATTACKS, "unknown attack " + x)
    results = []
    root = TempRoot("wexa-attack-")
    try:
        for limited, group in ((False, [x for x in names if x != "fd-exhaust"]),
                               (True, [x for x in names if x == "fd-exhaust"])):
            if not group:
                continue
            ctx = start_server(a, root.path, "limited" if limited else "server", limited)
            sampler = Sampler(ctx.server.proc.pid)
            users = Users(ctx)
            try:
                time.sleep(5)
                idle = sampler.window()
                idle.update(users.summary(time.time() - 5, time.time()))
                results.append(dict(attack="idle" + (" (256 descriptors)" if limited else ""), **idle))
                print(json.dumps(results[-1]), flush=True)
                for name in group:
                    run_attack(ctx, name, users, sampler, results, a.scale)
            finally:
                users.stop()
                sampler.stop()
                ctx.server.stop()
                ctx.index.stop()
    finally:
        root.remove()
    if a.out:
        with open(a.out, "w") as f:
            json.dump(results, f, indent=1)
    cols = ["attack", "count", "threads", "fds", "rss_mib", "cpu", "peer", "http", "control", "viewer_gap_s", "recovery_s"]
    print("\n| " + " | ".join(cols) + " | note |")
    print("|" + "---|" * (len(cols) + 1))
    for r in results:
        print("| " + " | ".join(str(r.get(c, "")) for c in cols) + " | %s |" % r.get("note", ""))


if __name__ == "__main__":
    main()
