#!/usr/bin/env python3
"""WexaIndex, a publishing WexaServer and a fetching WexaServer form a network on loopback.

The fetcher gets one task from the publisher's torrent (1032) and another from a link, the
bare task hash (1031); it learns the publisher only through the index server (774), fetches
both files byte-exact, finishes them and offers them (772). The publisher's connection list
(1035) shows the fetcher. Once the publisher has logged out, the index names the fetcher as
the one offerer of each task, and counts nobody still seeking it.
"""
import argparse
import glob
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wexa_e2e import (Index, IndexProbe, Server, Stun, TempRoot, check, id_tail, run_main,  # noqa: E402
                      same_bytes, stop_all, wait_until)


def complete(srv, handle):
    t = srv.task(handle)
    return t if t and t["size"] > 0 and t["completed"] == t["size"] and t["published"] else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--ctl", required=True)
    ap.add_argument("--index", required=True)
    a = ap.parse_args()
    root = TempRoot("wexa-e2e-swarm-")
    index = pub = fetch = stun = None
    try:
        stun = Stun()
        index = Index(a.index, root.path)
        stun_env = {"WEXA_STUN_SERVERS": stun.servers()}
        pub = Server(a.server, a.ctl, root.path, "publisher", index.address(), stun_env)
        fetch = Server(a.server, a.ctl, root.path, "fetcher", index.address(), stun_env)

        media = pub.home + "Media/"
        os.makedirs(media)
        # Sizes that end inside a piece and inside a block.
        files = {"clip.rmvb": 3 * 1024 * 1024 + 12345, "song.mp3": 700001}
        for name, size in files.items():
            with open(media + name, "wb") as f:
                f.write(os.urandom(size))

        pub.start()
        fetch.start()
        wait_until("both servers logged in", lambda: pub.info()["logged_in"] and fetch.info()["logged_in"], 30)

        pub.ok("publish", media)
        published = wait_until("two published tasks",
                               lambda: (lambda t: t if len(t) == 2 else None)(pub.tasks(media)), 60)
        by_name = {t["name"]: t for t in published}
        torrent = wait_until("the publisher's torrent",
                             lambda: glob.glob(pub.home + "Data/clip.rmvb*.torrent") or
                             glob.glob(pub.home + "Data/**/clip.rmvb*.torrent", recursive=True), 30)[0]

        # The offers reach the index before the fetcher asks: an empty first answer would
        # leave the fetcher waiting for its next periodic peer request.
        pub_tail = id_tail(pub.peer_id_hex())
        early = IndexProbe(index.port, b"-EARLY-" + b"0" * 5 + b"E2EEARLY")
        early.login()
        for t in published:
            wait_until("the index lists the publisher for " + t["name"],
                       lambda: pub_tail in early.peers(t["hash"])[1], 30)
        early.logout()
        early.close()

        got = fetch.home + "Got/"
        os.makedirs(got)
        out = fetch.json("fetch-torrent", torrent, got)
        check(out["status"] == 0 and out["handle"] != 0, "1032 creates a fetching task: %r" % out)
        h_torrent = out["handle"]
        song_hash = by_name["song.mp3"]["hash"]
        fetch.ok("fetch", song_hash, got + "song.mp3")
        h_link = wait_until("the task from the link", lambda: [t["handle"] for t in fetch.json("list", "--hash", song_hash)], 30)[0]

        for h, name in ((h_torrent, "clip.rmvb"), (h_link, "song.mp3")):
            t = wait_until("%s fetched and finished" % name, lambda: complete(fetch, h), 90)
            check(t["hash"] == by_name[name]["hash"], "%s: task hash matches the publisher's" % name)
            check(same_bytes(media + name, got + name), "%s: fetched file is byte-exact" % name)
        check(not glob.glob(got + "*.tmp") and not glob.glob(got + "*.part"), "no partial files left")

        # The fetcher reached the publisher (it knew it only from the index) and the other way round.
        pub_tail, fetch_tail = id_tail(pub.peer_id_hex()), id_tail(fetch.peer_id_hex())
        fetch_sees = [id_tail(p["peer_id"]) for p in fetch.peers(h_torrent)]
        check(pub_tail in fetch_sees, "fetcher's connection list shows the publisher: %r" % fetch_sees)
        for name in files:
            conns = wait_until("publisher's connection list shows the fetcher (%s)" % name,
                               lambda: [p for p in pub.peers(by_name[name]["handle"])
                                        if id_tail(p["peer_id"]) == fetch_tail], 30)
            check(conns[0]["address"] == "127.0.0.1", "fetcher seen from loopback: %r" % conns)
        check(sum(p["sent"] for p in pub.peers(by_name["clip.rmvb"]["handle"])) >= files["clip.rmvb"] or
              pub.task(by_name["clip.rmvb"]["handle"])["sent"] >= files["clip.rmvb"],
              "the publisher sent the whole file")

        # Finished tasks are offered: with the publisher logged out, the fetcher is the one offerer.
        pub.stop()
        probe = IndexProbe(index.port)
        probe.login()
        for name in files:
            task_hash = by_name[name]["hash"]
            users = wait_until("fetcher no longer seeks %s" % name,
                               lambda: (lambda u: "none" if u == 0 else None)(probe.users(task_hash)), 30)
            check(users == "none", "nobody seeks %s" % name)
            status, tails = probe.peers(task_hash)
            check(status == 0 and tails == [fetch_tail], "%s offered by the fetcher alone: %d %r" %
                  (name, status, tails))
        probe.close()
        print("swarm end to end: ok")
    except SystemExit as e:
        for s in (pub, fetch):
            if s:
                print("---- %s log\n%s" % (s.name, s.log_text()[-6000:]))
        raise e
    finally:
        stop_all(pub, fetch, index, stun)
        root.remove()


if __name__ == "__main__":
    run_main(main)
