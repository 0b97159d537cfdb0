#!/usr/bin/env python3
"""How a WexaServer treats other BitTorrent peers (kind 2), seen by a scripted peer:
    bittorrent_peer_netns_test.py --server WEXASERVER --ctl WEXACTL

Runs in a network namespace it makes itself, with two TEST-NET-3 addresses on its loopback:
the server announces 203.0.113.1, the scripted peer connects from 203.0.113.2. A public
address with a foreign peer id makes the peer kind 2; nothing leaves the namespace. The
server has a fetching task (a torrent whose content only the scripted peer has) and a
published task. Each case of CASES is a fresh connection that follows its steps.
Exits 77 (skipped) when not root or when no namespace can be made.
"""
import argparse
import hashlib
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from wexa_e2e import Server, Skip, TempRoot, check, run_main, wait_until  # noqa: E402

SERVER_ADDR = "203.0.113.1"
PEER_ADDR = "203.0.113.2"
BLOCK = 16384
PIECE = 2 * BLOCK
# Four pieces; the last one is a short single block.
CONTENT = hashlib.sha256(b"kind 2").digest() * 3125  # 100,000 bytes
PIECES = (len(CONTENT) + PIECE - 1) // PIECE
PUBLISHED = bytes(range(256)) * 200  # 51,200 bytes

BT = b"BitTorrent protocol"
WEXA = b"WEXA protocol" + bytes(6)
EX = b"ex" + bytes(6)
# As libtorrent fills them: extension protocol, fast extension and DHT bits.
PLAIN = bytes([0, 0, 0, 0, 0, 0x10, 0, 0x05])


def message(mid, payload=b""):
    return struct.pack(">IB", 1 + len(payload), mid) + payload


def request(index, begin, length):
    return message(6, struct.pack(">III", index, begin, length))


def extension_messages(peer_id, peer_port):
    """What the server sends after its bitfield to peers that carry our reserved mark."""
    w_id = peer_id[:19] + b"W"
    return (bytes([0, 0, 0, 6, 160, 160, 161, 162, 165, 166]) +
            struct.pack(">IB4sI4s", 13, 161, bytes(4), 28, bytes(4)) +
            struct.pack(">IB4sI20s4sH2s", 37, 162, bytes(4), 28, w_id, bytes(4), peer_port, bytes(2)))


def bitfield(pieces):
    bits = bytearray((pieces + 7) // 8)
    for i in range(pieces):
        bits[i // 8] |= 0x80 >> (i % 8)
    return bytes(bits)


def bencode(v):
    if isinstance(v, int):
        return b"i%de" % v
    if isinstance(v, bytes):
        return b"%d:%s" % (len(v), v)
    if isinstance(v, str):
        return bencode(v.encode())
    if isinstance(v, dict):
        return b"d" + b"".join(bencode(k) + bencode(v[k]) for k in sorted(v)) + b"e"
    raise TypeError(v)


# --- steps of a case, run against one connection ---
# ("send", bytes)          send to the server
# ("expect", bytes)        the next bytes from the server are exactly these
# ("expect_handshake", protocol, reserved, id)  the server's handshake (id None: not checked)
# ("expect_id", id)        the next message has this id
# ("expect_requests", s)   one or more requests, until none comes for s seconds
# ("quiet", seconds)       the server sends nothing for that long and keeps the connection
# ("closed",)              the server closes the connection without sending anything
# ("serve",)               answer every request until the fetching task's file is complete
def handshake(protocol, reserved, info_hash, peer_id):
    return bytes([19]) + protocol + reserved + info_hash + peer_id


class Peer:
    def __init__(self, port, ctx):
        self.ctx = ctx
        self.sock = socket.create_connection((SERVER_ADDR, port), timeout=5, source_address=(PEER_ADDR, 0))
        self.buf = b""

    def read(self, n, timeout=5.0):
        deadline = time.time() + timeout
        while len(self.buf) < n:
            left = deadline - time.time()
            check(left > 0, "wanted %d bytes, got %r" % (n, self.buf[:80]))
            r, _, _ = select.select([self.sock], [], [], left)
            if not r:
                continue
            chunk = self.sock.recv(65536)
            check(chunk, "the server closed the connection; had %r" % self.buf[:80])
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_message(self, timeout=5.0):
        length = struct.unpack(">I", self.read(4, timeout))[0]
        return self.read(length, timeout) if length else b""

    def quiet(self, seconds):
        check(not self.buf, "unexpected bytes %r" % self.buf[:80])
        r, _, _ = select.select([self.sock], [], [], seconds)
        if r:
            data = self.sock.recv(65536)
            check(data, "the server closed the connection")
            raise SystemExit("FAILED: unexpected bytes %r" % data[:80])

    def closed(self):
        r, _, _ = select.select([self.sock], [], [], 5)
        check(r, "the connection stayed open")
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            data = b""
        check(data == b"", "the server answered %r instead of closing" % data[:80])

    def serve(self, path, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if os.path.exists(path) and open(path, "rb").read() == CONTENT:
                return
            r, _, _ = select.select([self.sock], [], [], 0.2)
            if not r and not self.buf:
                continue
            m = self.read_message()
            if m and m[0] == 6:
                self.answer(m)
        raise SystemExit("FAILED: %s was not complete within %d s" % (path, timeout))

    def answer(self, m):
        index, begin, length = struct.unpack(">III", m[1:13])
        at = index * PIECE + begin
        check(length <= BLOCK and at + length <= len(CONTENT), "bad request %r" % ((index, begin, length),))
        self.sock.sendall(message(7, struct.pack(">II", index, begin) + CONTENT[at:at + length]))


def run_case(name, steps, ctx):
    print("case:", name, flush=True)
    peer = Peer(ctx["peer_port"], ctx)
    try:
        for step in steps:
            op = step[0]
            if op == "send":
                peer.sock.sendall(step[1])
            elif op == "expect":
                got = peer.read(len(step[1]))
                check(got == step[1], "%s: expected %r, got %r" % (name, step[1][:80], got[:80]))
            elif op == "expect_handshake":
                _, protocol, reserved, pid = step
                got = peer.read(68)
                check(got[:28] == bytes([19]) + protocol + reserved, "%s: handshake %r" % (name, got[:28]))
                check(got[28:48] == ctx["hash_of"][name], "%s: task hash %r" % (name, got[28:48].hex()))
                check(pid is None or got[48:] == pid, "%s: peer id %r, wanted %r" % (name, got[48:], pid))
            elif op == "expect_id":
                m = peer.read_message()
                check(m[:1] == bytes([step[1]]), "%s: expected message %d, got %r" % (name, step[1], m[:20]))
            elif op == "expect_requests":
                # The task keeps several requests in flight: at least one, all of them requests.
                got = [peer.read_message()]
                while peer.buf or select.select([peer.sock], [], [], step[1])[0]:
                    got.append(peer.read_message())
                check(all(m[:1] == bytes([6]) for m in got), "%s: expected requests, got %r" %
                      (name, [m[:20] for m in got]))
            elif op == "quiet":
                peer.quiet(step[1])
            elif op == "closed":
                peer.closed()
            elif op == "serve":
                peer.serve(ctx["fetched"])
            else:
                raise ValueError(op)
    finally:
        peer.sock.close()


def inside(args):
    root = TempRoot("wexa-kind2-")
    server = Server(args.server, args.ctl, root.path, "wx", extra_env={"WEXA_LOCAL_ADDR": SERVER_ADDR})
    try:
        os.makedirs(root.path + "/pub")
        os.makedirs(root.path + "/down")
        with open(root.path + "/pub/show.rmvb", "wb") as f:
            f.write(PUBLISHED)
        # The torrent names a tracker where nothing listens: the task finds no peer by itself.
        pieces = b"".join(hashlib.sha1(CONTENT[i:i + PIECE]).digest() for i in range(0, len(CONTENT), PIECE))
        info = {"length": len(CONTENT), "name": "clip.rmvb", "piece length": PIECE, "pieces": pieces}
        with open(root.path + "/clip.rmvb.torrent", "wb") as f:
            f.write(bencode({"announce": "http://%s:9/announce" % SERVER_ADDR, "info": info}))
        server.start()
        server.ok("defaults", "--connections", "20", "--sources", "20")
        server.ok("publish", root.path + "/pub/show.rmvb")
        pub = wait_until("the published task", lambda: server.json("list", "--path", root.path + "/pub/show.rmvb"), 20)[0]
        # Refused while the publish job still holds the configuration.
        wait_until("the fetching task", lambda: server.ctl("fetch-torrent", root.path + "/clip.rmvb.torrent",
                                                           root.path + "/down/").returncode == 0, 20)
        fetch = server.json("list", "--path", root.path + "/down/clip.rmvb")[0]
        fetch_hash, pub_hash = bytes.fromhex(fetch["hash"]), bytes.fromhex(pub["hash"])
        peer_port = int(server.env["WEXA_PEER_PORT"])

        def ids(tag):
            # Twenty bytes a common client might send; a public address makes it kind 2.
            return ("-XX1000-%s" % tag).ljust(19, "-").encode()[:19] + b"A"

        def w(pid):
            return pid[:19] + b"W"

        a, b, c, d, e = (ids(t) for t in ("marked", "plain", "seeder", "topub", "wexa"))
        no_pieces = message(5, bytes(len(bitfield(PIECES))))
        cases = [
            # Our mark in its handshake: the extension messages follow the bitfield, byte-exact.
            ("marked peer, fetching task", fetch_hash, [
                ("send", handshake(BT, EX, fetch_hash, a)),
                ("expect_handshake", BT, EX, w(a)),
                ("expect", no_pieces + extension_messages(a, peer_port)),
                ("quiet", 0.5)]),
            # A common client's reserved bytes: the bitfield and nothing more.
            ("plain peer, fetching task", fetch_hash, [
                ("send", handshake(BT, PLAIN, fetch_hash, b)),
                ("expect_handshake", BT, EX, w(b)),
                ("expect", no_pieces),
                ("quiet", 0.5)]),
            # As a real seeder: it chokes first, so the task asks nothing until unchoked; a choke
            # drops the requests, and the unchoke brings new ones. Then the task fetches it all
            # and, holding the content, still serves no request of this peer.
            ("plain peer seeds the fetching task", fetch_hash, [
                ("send", handshake(BT, PLAIN, fetch_hash, c)),
                ("expect_handshake", BT, EX, w(c)),
                ("expect", no_pieces),
                ("send", message(5, bitfield(PIECES))),
                ("expect", message(2)),
                ("quiet", 1.0),
                ("send", message(1)),
                ("expect_requests", 0.5),
                ("send", message(0)),
                ("quiet", 0.5),
                ("send", message(1)),
                ("serve",),
                ("send", request(0, 0, BLOCK)),
                ("quiet", 1.0),
                ("send", message(2)),
                ("expect", message(1))]),
            # A published task has all its content: other BitTorrent peers are turned away.
            ("plain peer, published task", pub_hash, [
                ("send", handshake(BT, PLAIN, pub_hash, d)),
                ("closed",)]),
            # The same address speaking our protocol is one of ours and is served.
            ("network peer, published task", pub_hash, [
                ("send", handshake(WEXA, bytes(8), pub_hash, e)),
                ("expect_handshake", WEXA, bytes(8), None),
                ("expect_id", 5),
                ("send", request(0, 0, BLOCK)),
                ("expect", message(7, bytes(8) + PUBLISHED[:BLOCK])),
                ("quiet", 0.5)]),
        ]
        ctx = {"peer_port": peer_port, "fetched": root.path + "/down/clip.rmvb",
               "hash_of": {name: h for name, h, _ in cases}}
        for name, _, steps in cases:
            run_case(name, steps, ctx)
        print("%d passed, 0 failed" % len(cases))
    except BaseException:
        server.stop()
        print("server log (last lines):\n" + server.log_text()[-3000:])
        raise
    finally:
        server.stop()
        root.remove()


def outside(args):
    if os.geteuid() != 0:
        raise Skip("needs root to make a network namespace")
    if shutil.which("ip") is None:
        raise Skip("iproute2 (ip) is not installed")
    ns = "wxbt%d" % os.getpid()
    if subprocess.run(["ip", "netns", "add", ns], capture_output=True).returncode != 0:
        raise Skip("cannot create network namespaces here")
    try:
        for cmd in (["link", "set", "lo", "up"],
                    ["addr", "add", SERVER_ADDR + "/32", "dev", "lo"],
                    ["addr", "add", PEER_ADDR + "/32", "dev", "lo"]):
            subprocess.run(["ip", "-n", ns] + cmd, check=True)
        child = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__),
                                  "--inside", "--server", args.server, "--ctl", args.ctl])
        try:
            rc = child.wait(timeout=120)
        finally:
            if child.poll() is None:
                child.terminate()
                child.wait(20)
        raise SystemExit(rc)
    finally:
        subprocess.run(["ip", "netns", "del", ns])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--ctl", required=True)
    ap.add_argument("--inside", action="store_true")
    args = ap.parse_args()
    (inside if args.inside else outside)(args)


if __name__ == "__main__":
    run_main(main)
