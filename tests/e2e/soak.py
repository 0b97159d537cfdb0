#!/usr/bin/env python3
"""Soak: WexaIndex, one publisher with 50 files and several fetching servers for a while, with
fetchers killed (SIGKILL or SIGTERM) and restarted at random. Every completed file must be
byte-exact; the publisher's and the index's resident memory and open descriptors are sampled
and compared at the end. Not part of ctest: run tests/e2e/soak.sh [MINUTES].

Everything runs on loopback; stund on 127.0.0.1/127.0.0.2 gives the servers an open NAT type.
"""
import argparse
import glob
import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wexa_e2e import Index, Server, Stun, TempRoot, check, run_main, same_bytes, wait_until  # noqa: E402


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class Fetcher:
    def __init__(self, srv, media, torrents, rng):
        self.srv, self.media, self.torrents, self.rng = srv, media, torrents, rng
        self.got = srv.home + "Got/"
        os.makedirs(self.got, exist_ok=True)
        self.round = 0
        self.active = {}  # handle -> (source path, target path)
        self.lost = 0  # tasks that vanished (not removed by us)
        self.verified = 0
        self.restarted = time.time()
        self.mark_start()

    def mark_start(self):
        """Resident memory and descriptors just after the (re)start."""
        self.started = (rss_kib(self.srv.proc.pid), fds(self.srv.proc.pid))
        self.restarted = time.time()

    def start_some(self, published, count):
        """Starts fetching `count` random files, half from torrents (1032), half from links (1031).

        A name this fetcher is fetching already is not picked: the server answers a second fetch
        of the same content with the task it has (in its first folder), not a new one."""
        busy = {os.path.basename(dst) for _, dst in self.active.values()}
        for t in self.rng.sample([p for p in published if p["name"] not in busy], count):
            self.round += 1
            folder = self.got + "r%d/" % self.round
            os.makedirs(folder)
            target = folder + t["name"]
            if self.rng.random() < 0.5:
                out = self.srv.json("fetch-torrent", self.torrents[t["name"]], folder)
                check(out["status"] == 0, "fetch-torrent")
            else:
                self.srv.ok("fetch", t["hash"], target)
            # The task must be the new one, in the new folder.
            listed = self.srv.json("list", "--folder", folder)
            check(len(listed) == 1 and listed[0]["name"] == t["name"], "a new task in %s: %r" % (folder, listed))
            self.active[listed[0]["handle"]] = (self.media + t["name"], target)

    def reap(self):
        """Verifies and removes completed tasks; returns (verified, bad)."""
        ok = bad = 0
        for handle, (src, dst) in list(self.active.items()):
            t = self.srv.task(handle)
            if t is None:
                self.lost += 1
                print("LOST: task %d for %s is gone" % (handle, dst), flush=True)
                del self.active[handle]
                continue
            if t["size"] and t["completed"] == t["size"] and t["published"]:
                if not os.path.exists(dst):
                    bad += 1
                    folder = os.path.dirname(dst)
                    print("MISSING: %s complete but not there; folder holds %r; task %r" %
                          (dst, os.listdir(folder) if os.path.isdir(folder) else None, t), flush=True)
                elif same_bytes(src, dst):
                    ok += 1
                else:
                    bad += 1
                    print("MISMATCH: %s" % dst, flush=True)
                self.srv.ok("remove", str(handle))
                del self.active[handle]
        return ok, bad

    def rebind_handles(self):
        """Handles change across a restart: find the tasks again by their folder."""
        fresh = {}
        for _, (src, dst) in self.active.items():
            folder = os.path.dirname(dst) + "/"
            found = self.srv.json("list", "--folder", folder)
            if not found:
                self.lost += 1
                print("LOST: no task in %s after the restart" % folder, flush=True)
            for t in found:
                fresh[t["handle"]] = (src, dst)
        self.active = fresh


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--ctl", required=True)
    ap.add_argument("--index", required=True)
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--fetchers", type=int, default=4)
    ap.add_argument("--tasks", type=int, default=6, help="fetching tasks kept per fetcher")
    ap.add_argument("--seed", type=int, default=int(time.time()))
    a = ap.parse_args()
    rng = random.Random(a.seed)
    print("soak: %.1f minutes, %d fetchers, %d tasks each, seed %d" % (a.minutes, a.fetchers, a.tasks, a.seed),
          flush=True)
    root = TempRoot("wexa-soak-")
    stun = index = pub = None
    fetchers = []
    try:
        stun = Stun()
        index = Index(a.index, root.path)
        env = {"WEXA_STUN_SERVERS": stun.servers()}
        pub = Server(a.server, a.ctl, root.path, "publisher", index.address(), env)
        media = pub.home + "Media/"
        os.makedirs(media)
        for i in range(50):
            with open(media + "f%02d.%s" % (i, ("rmvb", "mp3", "avi", "mp4")[i % 4]), "wb") as f:
                f.write(os.urandom(rng.randint(50_000, 3_000_000)))
        pub.start()
        pub.ok("publish", media)
        published = wait_until("50 published tasks",
                               lambda: (lambda t: t if len(t) == 50 else None)(pub.tasks(media)), 300, 1)
        torrents = {}
        for t in published:
            torrents[t["name"]] = wait_until("torrent of " + t["name"],
                                             lambda: glob.glob(pub.home + "Data/%s.torrent" % t["name"]), 60)[0]
        time.sleep(3)
        base = {"pub": (rss_kib(pub.proc.pid), fds(pub.proc.pid)),
                "index": (rss_kib(index.proc.pid), fds(index.proc.pid))}
        print("baseline: publisher %d KiB %d fds; index %d KiB %d fds" %
              (base["pub"][0], base["pub"][1], base["index"][0], base["index"][1]), flush=True)

        for k in range(a.fetchers):
            srv = Server(a.server, a.ctl, root.path, "fetcher%d" % k, index.address(), env)
            srv.start()
            f = Fetcher(srv, media, torrents, rng)
            f.start_some(published, a.tasks)
            fetchers.append(f)

        verified = bad = kills = 0
        samples = []
        end = time.time() + a.minutes * 60
        next_kill = time.time() + rng.uniform(10, 40)
        next_sample = time.time()
        while time.time() < end:
            for f in fetchers:
                if f.srv.proc is None:
                    continue
                ok, wrong = f.reap()
                f.verified += ok
                verified += ok
                bad += wrong
                missing = a.tasks - len(f.active)
                if missing > 0:
                    f.start_some(published, missing)
            if time.time() >= next_kill:
                f = rng.choice(fetchers)
                how = rng.choice(["kill", "term"])
                (f.srv.kill if how == "kill" else f.srv.stop)()
                kills += 1
                time.sleep(rng.uniform(0, 5))
                f.srv.start()
                f.mark_start()
                f.rebind_handles()
                next_kill = time.time() + rng.uniform(10, 40)
            if time.time() >= next_sample:
                s = (round(time.time() - end + a.minutes * 60), rss_kib(pub.proc.pid), fds(pub.proc.pid),
                     rss_kib(index.proc.pid), fds(index.proc.pid))
                samples.append(s)
                print("t=%4ds publisher %6d KiB %4d fds | index %5d KiB %2d fds | verified %d, bad %d, kills %d" %
                      (s + (verified, bad, kills)), flush=True)
                next_sample = time.time() + 30
            time.sleep(2)

        for k, f in enumerate(fetchers):
            print("fetcher%d: %d verified; %d KiB %d fds after its last start (%ds before the end) -> %d KiB %d fds" %
                  ((k, f.verified) + f.started + (time.time() - f.restarted, rss_kib(f.srv.proc.pid),
                                                   fds(f.srv.proc.pid))), flush=True)
            for handle, (_, dst) in f.active.items():
                t = f.srv.task(handle)
                if t:
                    print("  open: %s %d/%d, %d connections" % (dst[len(f.got):], t["completed"], t["size"],
                                                                t["connections"]), flush=True)
            f.srv.stop()
        time.sleep(15)  # the publisher notices the closed connections
        after = {"pub": (rss_kib(pub.proc.pid), fds(pub.proc.pid)),
                 "index": (rss_kib(index.proc.pid), fds(index.proc.pid))}
        peak = max(s[1] for s in samples)
        print("after: publisher %d KiB (peak %d) %d fds; index %d KiB %d fds" %
              (after["pub"][0], peak, after["pub"][1], after["index"][0], after["index"][1]))
        lost = sum(f.lost for f in fetchers)
        print("RESULT: %d files verified, %d bad, %d lost, %d kills/restarts; publisher fds %d -> %d, index fds %d -> %d" %
              (verified, bad, lost, kills, base["pub"][1], after["pub"][1], base["index"][1], after["index"][1]))
        check(bad == 0, "every completed file is byte-exact")
        check(lost == 0, "no task vanished")
        check(verified > 0, "files were completed")
        check(after["pub"][1] <= base["pub"][1] + 2, "publisher descriptors back to the baseline")
        check(after["index"][1] <= base["index"][1], "index descriptors back to the baseline")
        print("soak: ok")
    finally:
        for f in fetchers:
            f.srv.stop()
        for x in (pub, index, stun):
            if x:
                x.stop()
        root.remove()


if __name__ == "__main__":
    run_main(main)
