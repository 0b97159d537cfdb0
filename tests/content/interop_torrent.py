#!/usr/bin/python3
"""Torrents against real peers of the format, both ways.

Ours -> libtorrent and transmission-show: same info-hash, and every piece hash verifies
against the content. mktorrent -> ours: same info-hash, sizes and file list.

usage: interop_torrent.py WEXA_TORRENT_TOOL      (exit 77 = a tool is missing: skipped)
"""
import hashlib
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

try:
    import libtorrent as lt
except ImportError:
    print("SKIP: python3-libtorrent is not installed")
    sys.exit(77)
for tool in ("transmission-show", "mktorrent"):
    if shutil.which(tool) is None:
        print(f"SKIP: {tool} is not installed")
        sys.exit(77)

TOOL = sys.argv[1]
TRACKER = "http://127.0.0.1:6969"
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=120).stdout


def ours(torrent):
    """Fields our reader prints: info_hash, total_length, piece_length, files [(path, len)]."""
    out = run(TOOL, "show", torrent)
    fields = {"files": []}
    for line in out.splitlines():
        key, _, value = line.partition(" ")
        if key == "file":
            length, _, path = value.partition(" ")
            fields["files"].append((path, int(length)))
        else:
            fields[key] = value
    return fields


def lt_info(torrent):
    ti = lt.torrent_info(torrent)
    return ti, str(ti.info_hashes().v1)


def lt_files(ti):
    fs = ti.files()
    return [(fs.file_path(i), fs.file_size(i)) for i in range(fs.num_files())]


def transmission_hash(torrent):
    out = run("transmission-show", torrent)
    m = re.search(r"^\s*Hash(?: v1)?:\s*([0-9a-f]{40})\s*$", out, re.M)
    return m.group(1) if m else None


def verify_pieces(ti, root):
    """Every piece hash of the torrent against the content as one stream."""
    data = b"".join(open(os.path.join(root, p), "rb").read() for p, _ in lt_files(ti))
    plen = ti.piece_length()
    bad = 0
    for i in range(ti.num_pieces()):
        if hashlib.sha1(data[i * plen:(i + 1) * plen]).digest() != bytes(ti.hash_for_piece(i)):
            bad += 1
    return ti.num_pieces() > 0 and bad == 0 and len(data) == ti.total_size()


def write(path, size, rnd):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(rnd.randbytes(size))


def main():
    rnd = random.Random(7)
    with tempfile.TemporaryDirectory(prefix="wexa-interop-") as tmp:
        single = os.path.join(tmp, "clip.mp4")
        write(single, 3 * 1048576 + 12345, rnd)  # 3 MiB and a bit: 16 KiB pieces by the rule
        big = os.path.join(tmp, "film.mkv.avi")
        write(big, 9 * 1048576 + 1, rnd)  # 32 KiB pieces
        show = os.path.join(tmp, "show")
        write(os.path.join(show, "ep1.mp4"), 700001, rnd)
        write(os.path.join(show, "extra", "ep2.rmvb"), 16384, rnd)
        write(os.path.join(show, "extra", "notes.txt"), 5, rnd)

        # Ours -> libtorrent and transmission.
        for data, name in ((single, "clip.mp4"), (big, "film.mkv.avi"), (show, "show")):
            stem = os.path.join(tmp, "ours-" + name)
            run(TOOL, "make", "--no-pause", data, stem, TRACKER, "http://127.0.0.1/ad")
            torrent = stem + ".torrent"
            mine = ours(torrent)
            ti, ih = lt_info(torrent)
            check(ih == mine["info_hash"], f"{name}: libtorrent info-hash {ih} == ours {mine['info_hash']}")
            check(transmission_hash(torrent) == mine["info_hash"], f"{name}: transmission-show info-hash == ours")
            check(ti.total_size() == int(mine["total_length"]), f"{name}: libtorrent total size == ours")
            check(ti.piece_length() == int(mine["piece_length"]), f"{name}: libtorrent piece length == ours")
            check(verify_pieces(ti, tmp), f"{name}: every piece hash verifies against the content")
            check(any(t.url == TRACKER + "/announce" for t in ti.trackers()), f"{name}: announce URL read by libtorrent")

        # mktorrent -> ours.
        for data, name, exp in ((single, "clip.mp4", 16), (show, "show", 15)):
            torrent = os.path.join(tmp, "mk-" + name + ".torrent")
            run("mktorrent", "-a", TRACKER + "/announce", "-l", str(exp), "-o", torrent, data)
            mine = ours(torrent)
            ti, ih = lt_info(torrent)
            check(ih == mine["info_hash"], f"mktorrent {name}: our info-hash == libtorrent's {ih}")
            check(int(mine["total_length"]) == ti.total_size(), f"mktorrent {name}: total length")
            check(int(mine["piece_length"]) == 1 << exp, f"mktorrent {name}: piece length")
            check(int(mine["pieces"]) == ti.num_pieces(), f"mktorrent {name}: piece count")
            if os.path.isdir(data):
                want = [(os.path.relpath(p, name), s) for p, s in lt_files(ti)]
                check(mine["files"] == want, f"mktorrent {name}: file list {mine['files']} == {want}")
            else:
                check(mine["files"] == [] and mine["name"] == name, f"mktorrent {name}: single file named {name}")

    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all interop checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
