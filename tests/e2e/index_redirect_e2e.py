#!/usr/bin/env python3
"""A WexaServer against two scripted index servers on loopback.

The first answers the log-in with a redirect (result 3) to the second: from then on every
message goes to the second, and the first hears nothing more (not even the log-out). The
second answers the first keep-alive with status 2 (unknown client): the server logs in again
and announces every task again, an offer (772) for each published one and a peer request
(774) for the fetching one. Keep-alives come 40 s after the last answer, so this test takes
about a minute.
"""
import argparse
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wexa_e2e import Server, TempRoot, check, run_main, wait_until  # noqa: E402

LOGIN, LOGOUT, KEEPALIVE, OFFER, WITHDRAW, PEERS, STATE = 769, 770, 771, 772, 773, 774, 775


class FakeIndex:
    """Records every message and answers as the script says."""

    def __init__(self, name, on_login):
        self.name = name
        self.on_login = on_login  # (seq, addr, port) -> answer bytes
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.log = []  # (time, type, hash hex or None)
        self.lock = threading.Lock()
        self.keepalive_status = [2]  # statuses for the coming keep-alives; then 0
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            try:
                data, (addr, port) = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            if len(data) < 8 or struct.unpack(">H", data[:2])[0] != len(data):
                continue
            mtype, seq = struct.unpack(">HI", data[2:8])
            task = data[28:48].hex().upper() if OFFER <= mtype <= STATE and len(data) >= 48 else None
            with self.lock:
                self.log.append((time.time(), mtype, task))
            answer = None
            if mtype == LOGIN:
                answer = self.on_login(seq, addr, port)
            elif mtype == KEEPALIVE:
                with self.lock:
                    status = self.keepalive_status.pop(0) if self.keepalive_status else 0
                answer = struct.pack(">HHIB3x", 12, KEEPALIVE, seq, status)
            elif task is not None:
                # Done, an empty peer list for 774, nobody using the task for 775.
                answer = struct.pack(">HHI", 32, mtype, seq) + bytes.fromhex(task) + bytes([0, 0, 0, 1])
            if answer:
                self.sock.sendto(answer, (addr, port))

    def messages(self, since=0.0):
        with self.lock:
            return [(t, m, h) for (t, m, h) in self.log if t >= since]

    def stop(self):
        self.stopping = True
        self.thread.join(2)
        self.sock.close()


def login_answer(seq, addr, port, result):
    return struct.pack(">HHI", 16, LOGIN, seq) + socket.inet_aton(addr) + struct.pack(">HBB", port, result, 0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--ctl", required=True)
    a = ap.parse_args()
    root = TempRoot("wexa-e2e-redirect-")
    new = old = srv = None
    try:
        new = FakeIndex("new", lambda seq, addr, port: login_answer(seq, addr, port, 0))
        old = FakeIndex("old", lambda seq, addr, port: login_answer(seq, "127.0.0.1", new.port, 3))
        srv = Server(a.server, a.ctl, root.path, "server", "127.0.0.1:%d" % old.port)
        media = srv.home + "Media/"
        os.makedirs(media)
        for name in ("a.mp3", "b.rmvb"):
            with open(media + name, "wb") as f:
                f.write(os.urandom(200000))

        srv.start()
        wait_until("log-in at the new index", lambda: any(m == LOGIN for _, m, _ in new.messages()), 30)
        wait_until("server reports it is logged in", lambda: srv.info()["logged_in"], 30)
        check([m for _, m, _ in old.messages()] and all(m == LOGIN for _, m, _ in old.messages()),
              "the old index saw log-ins only: %r" % old.messages())

        srv.ok("publish", media)
        published = wait_until("two published tasks",
                               lambda: (lambda t: t if len(t) == 2 else None)(srv.tasks(media)), 60)
        offered = {t["hash"] for t in published}
        wanted = "5A17C0FFEE" + "0" * 28 + "E2"
        srv.ok("fetch", wanted, srv.home + "Got/wanted.bin")

        def announced(since):
            msgs = new.messages(since)
            return ({h for _, m, h in msgs if m == OFFER} >= offered and
                    any(m == PEERS and h == wanted for _, m, h in msgs))
        wait_until("offers and the peer request at the new index", lambda: announced(0), 30)

        # The first keep-alive is answered "unknown": a new log-in and every task again.
        ka = wait_until("a keep-alive", lambda: [t for t, m, _ in new.messages() if m == KEEPALIVE], 75)[0]
        wait_until("log-in after the unknown answer",
                   lambda: any(m == LOGIN for _, m, _ in new.messages(ka)), 30)
        wait_until("re-announce of every task", lambda: announced(ka), 30)
        check(all(m == LOGIN for _, m, _ in old.messages()), "the old index heard nothing but log-ins")
        n_old = len(old.messages())

        srv.stop()
        wait_until("log-out at the new index", lambda: any(m == LOGOUT for _, m, _ in new.messages(ka)), 30)
        check(len(old.messages()) == n_old, "the old index heard nothing at the stop")
        print("index redirect and keep-alive end to end: ok")
    except SystemExit as e:
        if srv:
            print("---- server log\n" + srv.log_text()[-4000:])
        for ix in (old, new):
            if ix:
                print("---- %s index: %r" % (ix.name, [(round(t % 1000, 1), m, h) for t, m, h in ix.messages()]))
        raise e
    finally:
        if srv:
            srv.stop()
        for ix in (old, new):
            if ix:
                ix.stop()
        root.remove()


if __name__ == "__main__":
    run_main(main)
