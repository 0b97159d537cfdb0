#!/usr/bin/python3
"""Fetch throughput over links with a set round-trip time, beside a reference client.

Network namespaces made here (TEST-NET-2 addresses). Every publisher has a namespace and a link
of its own to the fetcher's namespace, so that several publishers can add up to more than one
link's rate, as sources on different hosts do; the fetcher's side is not the bottleneck. Each
link is two TUN devices and a user-space relay that delays every packet (this kernel has no
netem; the relay is built from $NETDELAY_SRC, default /work/shared/netdelay/delaylink.c, into
the build folder) with a tbf qdisc capping each direction:

    <p>-p0 .. <p>-p3  198.51.100.1, .21, .22, .23: one publishing WexaServer each;
                      <p>-p0 also runs the reference seeder (python3-libtorrent)
    <p>-h             198.51.100.3: WexaIndex and STUN (.11/.12), on a delayed link of its own
    <p>-b             198.51.100.2: the fetching WexaServer, the reference downloader (aria2c);
                      it forwards between the publishers and the index

For each round trip it times fresh fetchers getting a file of SIZE MiB by its task hash (they
learn the publishers from the index server only), from 1, 2 and 4 publishers, and the reference
downloading the same file from the reference seeder. Prints MB/s (10^6 bytes per second, from
the fetch command to the finished task) and the fetcher's CPU seconds (user + system, from
/proc) per run, the peer links seen by `ss` in the fetcher's namespace, and the median per case.

--udp makes the fetch go over the UDP layer: a peer of this network is reached by TCP only when
the index lists it as open, so every server here sits behind a full-cone NAT made of two nft
rules in its namespace (its address is translated to .1xx both ways), which STUN reports; the
fetcher then opens UDP sessions straight to the publishers' index sockets.

    bench/fetch_netns.py [--build build/release] [--size 64] [--rtt 0,50,200] [--runs 1]
                         [--publishers 1,2,4] [--rate 100mbit] [--no-reference] [--udp]

Root only. Everything it starts is stopped by pid and every namespace is deleted on the way
out. WEXA_KEEP_HOME=1 keeps the work folder.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from wexa_e2e import Server, stop_process  # noqa: E402

B_ADDR, HUB_ADDR = "198.51.100.2", "198.51.100.3"
PUB_ADDRS = ["198.51.100.1", "198.51.100.21", "198.51.100.22", "198.51.100.23"]
STUN_A, STUN_B = "198.51.100.11", "198.51.100.12"
PREFIX = "wxfb%d" % os.getpid()
NS_B, NS_HUB = PREFIX + "-b", PREFIX + "-h"
NS_P = [PREFIX + "-p%d" % i for i in range(len(PUB_ADDRS))]
started = []  # every process this script starts, stopped by pid at the end


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True)


def spawn(ns, argv, **kw):
    p = subprocess.Popen(["ip", "netns", "exec", ns] + argv, **kw)
    started.append(p)
    return p


def public(addr):
    """The address a NATed server shows the others in --udp runs (.N becomes .100+N)."""
    a, last = addr.rsplit(".", 1)
    return "%s.%d" % (a, 100 + int(last))


def full_cone_nat(ns, addr):
    # Source .N leaves as .100+N, ports kept; anything sent to .100+N comes in to .N, whoever
    # sends it. STUN sees a mapped address it cannot bind, answered from its other address:
    # a full cone.
    rules = ("table ip wexa_bench_nat {\n"
             "  chain post { type nat hook postrouting priority 100; ip saddr %s snat to %s; }\n"
             "  chain pre { type nat hook prerouting priority -100; ip daddr %s dnat to %s; }\n"
             "}\n" % (addr, public(addr), public(addr), addr))
    subprocess.run(["ip", "netns", "exec", ns, "nft", "-f", "-"], input=rules, check=True, text=True,
                   capture_output=True)


def links_up(relay, one_way_ms, rate, count, udp):
    """The fetcher's namespace, the hub and count publisher namespaces, each joined to the
    fetcher's by its own delayed link (tbf on both ends except the hub's). Returns the relays."""
    relays = []
    sh("ip", "netns", "add", NS_B)
    sh("ip", "-n", NS_B, "link", "set", "lo", "up")
    sh("ip", "-n", NS_B, "addr", "add", B_ADDR + "/32", "dev", "lo")
    sh("ip", "netns", "exec", NS_B, "sysctl", "-qw", "net.ipv4.ip_forward=1")
    sides = [(NS_HUB, HUB_ADDR, "tunBh", None)] + [(NS_P[i], PUB_ADDRS[i], "tunB%d" % i, rate) for i in range(count)]
    for ns, addr, bdev, cap in sides:
        sh("ip", "netns", "add", ns)
        sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "-n", ns, "tuntap", "add", "dev", "tunA", "mode", "tun")
        sh("ip", "-n", ns, "addr", "add", addr, "peer", B_ADDR, "dev", "tunA")
        sh("ip", "-n", ns, "link", "set", "tunA", "up")
        sh("ip", "-n", ns, "route", "add", "198.51.100.0/24", "dev", "tunA")
        sh("ip", "-n", NS_B, "tuntap", "add", "dev", bdev, "mode", "tun")
        sh("ip", "-n", NS_B, "link", "set", bdev, "up")
        for dest in (addr, public(addr)):
            sh("ip", "-n", NS_B, "route", "add", dest, "dev", bdev, "src", B_ADDR)
        if cap:
            for n, dev in ((ns, "tunA"), (NS_B, bdev)):
                sh("tc", "-n", n, "qdisc", "add", "dev", dev, "root", "tbf", "rate", cap, "burst", "64kb",
                   "latency", "100ms")
        p = subprocess.Popen([relay, ns, "tunA", NS_B, bdev, str(one_way_ms)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        started.append(p)
        relays.append(p)
        if udp and ns != NS_HUB:
            full_cone_nat(ns, addr)
    # STUN's two addresses sit in the hub; everyone else reaches them through the fetcher's side.
    for a in (STUN_A, STUN_B):
        sh("ip", "-n", NS_HUB, "addr", "add", a + "/32", "dev", "lo")
        sh("ip", "-n", NS_B, "route", "add", a, "dev", "tunBh", "src", B_ADDR)
    if udp:
        full_cone_nat(NS_B, B_ADDR)
    time.sleep(0.3)
    if any(p.poll() is not None for p in relays):
        raise SystemExit("a delay relay did not start")
    return relays


def links_down(relays):
    for p in relays or []:
        stop_process(p, 5)
    for ns in [NS_B, NS_HUB] + NS_P:
        sh("ip", "netns", "del", ns, check=False)


def tbf_drops(count):
    """Packets the publishers' rate caps have dropped so far, all links together."""
    total = 0
    for ns in NS_P[:count]:
        out = sh("tc", "-s", "-n", ns, "qdisc", "show", "dev", "tunA", check=False).stdout
        if "dropped" in out:
            total += int(out.split("dropped", 1)[1].split()[0].rstrip(","))
    return total


def udp_buffer_errors(namespaces):
    """UDP datagrams the sockets' buffers refused so far (receive, send), in these namespaces."""
    rcv = snd = 0
    for ns in namespaces:
        lines = [l.split() for l in sh("ip", "netns", "exec", ns, "cat", "/proc/net/snmp", check=False).stdout.splitlines()
                 if l.startswith("Udp:")]
        if len(lines) == 2:
            row = dict(zip(lines[0][1:], lines[1][1:]))
            rcv += int(row.get("RcvbufErrors", 0))
            snd += int(row.get("SndbufErrors", 0))
    return rcv, snd


def peer_links(ns):
    """What ss sees in the fetcher's namespace: TCP connections to a publisher, and UDP sockets
    (the index client's one, plus one per UDP session opened; they are not connected, so ss
    shows no peer for them)."""
    pubs = set(PUB_ADDRS) | {public(a) for a in PUB_ADDRS}
    tcp = 0
    for line in sh("ip", "netns", "exec", ns, "ss", "-Htn", check=False).stdout.splitlines():
        f = line.split()
        if len(f) >= 5 and f[-1].rsplit(":", 1)[0] in pubs:
            tcp += 1
    udp = len(sh("ip", "netns", "exec", ns, "ss", "-Huan", check=False).stdout.splitlines())
    return tcp, udp


class NsServer(Server):
    """A WexaServer (and its wexactl) inside one of the namespaces."""

    def __init__(self, ns, addr, *args, **kw):
        super().__init__(*args, **kw)
        self.ns = ns
        self.env["WEXA_LOCAL_ADDR"] = addr
        self.binary_argv = ["ip", "netns", "exec", ns, self.binary]
        # No default upload limit (the first start's 200 KB/s per task): the link is measured.
        with open(self.home + "Wexa.cfg", "r+b") as f:
            f.seek(24)
            f.write(b"\0")

    def start(self, timeout=40):
        self.log = open(self.home + "server.log", "ab")
        self.proc = subprocess.Popen(self.binary_argv, env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
        started.append(self.proc)
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise SystemExit("%s exited:\n%s" % (self.name, self.log_text()[-3000:]))
            if self.ctl("info").returncode == 0:
                return
            time.sleep(0.2)
        raise SystemExit("%s did not answer on its control port" % self.name)

    def ctl(self, *args):
        return subprocess.run(["ip", "netns", "exec", self.ns, self.ctl_bin, "--port", str(self.control)] + list(args),
                              env=self.env, capture_output=True, text=True, timeout=60)

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def poll(what, fn, timeout, step=0.2):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = fn()
        if v:
            return v
        time.sleep(step)
    raise SystemExit("timed out: " + what)


def run_ours(a, work, media_file, index_addr, stun_env, counts, size):
    """Fetches from 1..max(counts) publishers; returns {count: [(MB/s, cpu s), ...]}."""
    results = {}
    pubs = []
    task_hash = None
    try:
        for count in counts:
            while len(pubs) < count:
                n = len(pubs)
                pub = NsServer(NS_P[n], PUB_ADDRS[n], a.server, a.ctl, work, "pub%d" % n, index_addr, stun_env)
                os.makedirs(pub.home + "Media")
                os.link(media_file, pub.home + "Media/clip.rmvb")
                pub.start()
                poll("publisher logged in", lambda: pub.info()["logged_in"], 60)
                pub.ok("publish", pub.home + "Media/")
                t = poll("published", lambda: [x for x in pub.tasks(pub.home + "Media/") if x["size"] > 0], 120)[0]
                task_hash = t["hash"]
                pubs.append(pub)
            time.sleep(1)  # offers reach the index
            for r in range(a.runs):
                fetch = NsServer(NS_B, B_ADDR, a.server, a.ctl, work, "fetch%d-%d" % (count, r), index_addr, stun_env)
                try:
                    fetch.start()
                    poll("fetcher logged in", lambda: fetch.info()["logged_in"], 60)
                    got = fetch.home + "Got/"
                    os.makedirs(got)
                    c0 = fetch.cpu_seconds()
                    d0 = tbf_drops(count)
                    u0 = udp_buffer_errors([NS_B] + NS_P[:count])
                    t0 = time.time()
                    # Refused while the server is busy (its configuration lock taken): asked again.
                    poll("fetch accepted", lambda: fetch.ctl("fetch", task_hash, got + "clip.rmvb").returncode == 0, 30, 0.5)
                    handle = poll("task", lambda: [x["handle"] for x in fetch.json("list", "--hash", task_hash)], 30)[0]

                    seen = []

                    def done():
                        t = fetch.task(handle)
                        if not seen and t and t["completed"] > t["size"] // 4:
                            seen.append(peer_links(NS_B))
                        return t and t["size"] > 0 and t["completed"] == t["size"]
                    poll("fetch finished", done, 600, 0.1)
                    secs = time.time() - t0
                    cpu = fetch.cpu_seconds() - c0
                    same = sh("cmp", "-s", media_file, got + "clip.rmvb", check=False).returncode == 0
                    links = len(fetch.peers(handle))
                    drops = tbf_drops(count) - d0
                    u1 = udp_buffer_errors([NS_B] + NS_P[:count])
                    tcp, udp = seen[0] if seen else (-1, -1)
                    print("  ours, %d publisher(s), run %d: %.2f MB/s, fetcher CPU %.2f s, %d link(s); "
                          "ss at a quarter: %d TCP to publishers, %d UDP sockets; dropped: %d by the rate caps, "
                          "%d / %d UDP datagrams by full receive / send buffers%s" %
                          (count, r + 1, size / secs / 1e6, cpu, links, tcp, udp, drops, u1[0] - u0[0], u1[1] - u0[1],
                           "" if same else ", COPY DIFFERS"),
                          flush=True)
                    results.setdefault(count, []).append((size / secs / 1e6, cpu))
                finally:
                    fetch.stop()
                    shutil.rmtree(fetch.home, ignore_errors=True)
    finally:
        for p in pubs:
            p.stop()
            shutil.rmtree(p.home, ignore_errors=True)
    return results


def run_reference(a, work, media_file, size):
    results = []
    seed = os.path.join(work, "lt")
    os.makedirs(seed, exist_ok=True)
    if not os.path.exists(os.path.join(seed, "clip.rmvb")):
        os.link(media_file, os.path.join(seed, "clip.rmvb"))
    here = os.path.dirname(os.path.abspath(__file__))
    for r in range(a.runs):
        for f in ("lt.ready", "lt.stop"):
            if os.path.exists(os.path.join(seed, f)):
                os.remove(os.path.join(seed, f))
        seeder = spawn(NS_P[0], ["/usr/bin/python3", os.path.join(here, "lt_seeder.py"), seed, "clip.rmvb", PUB_ADDRS[0],
                                  "6881"],
                       stdout=subprocess.DEVNULL)
        try:
            poll("reference seeder ready", lambda: os.path.exists(os.path.join(seed, "lt.ready")), 120)
            time.sleep(1)
            get = os.path.join(work, "aria%d" % r)
            t0 = time.time()
            dl = spawn(NS_B, ["timeout", "600", "aria2c", "-q", "-d", get, "--listen-port=6890",
                              "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                              "--enable-peer-exchange=false", "--seed-time=0", "--file-allocation=none",
                              "--summary-interval=0", os.path.join(seed, "clip.rmvb.torrent")])
            # aria2c is the child of `timeout`: its CPU is read as the waited children's.
            before = os.times()
            dl.wait()
            after = os.times()
            secs = time.time() - t0
            cpu = (after.children_user - before.children_user) + (after.children_system - before.children_system)
            same = sh("cmp", "-s", media_file, os.path.join(get, "clip.rmvb"), check=False).returncode == 0
            print("  reference, run %d: %.2f MB/s, downloader CPU %.2f s%s" %
                  (r + 1, size / secs / 1e6, cpu, "" if same else ", COPY DIFFERS"), flush=True)
            results.append((size / secs / 1e6, cpu))
            shutil.rmtree(get, ignore_errors=True)
        finally:
            open(os.path.join(seed, "lt.stop"), "w").close()
            stop_process(seeder, 15)
    return results


def summary(label, runs):
    if runs:
        print("  %-28s median %.2f MB/s, CPU %.2f s (%d run(s))" %
              (label, statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs), len(runs)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--size", type=int, default=64, help="MiB")
    ap.add_argument("--rtt", default="0,50,200", help="round trips in ms, comma-separated")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--publishers", default="1,2,4")
    ap.add_argument("--rate", default="100mbit")
    ap.add_argument("--no-reference", action="store_true")
    ap.add_argument("--no-ours", action="store_true")
    ap.add_argument("--udp", action="store_true", help="every server behind a full-cone NAT: UDP sessions")
    a = ap.parse_args()
    if os.getuid() != 0:
        raise SystemExit("needs root (network namespaces)")
    build = os.path.abspath(a.build)
    a.server, a.ctl = build + "/server/WexaServer", build + "/tools/wexactl"
    index_bin = build + "/index/WexaIndex"
    for b in (a.server, a.ctl, index_bin):
        if not os.access(b, os.X_OK):
            raise SystemExit("build %s first" % b)
    relay = build + "/bench/delaylink"
    src = os.environ.get("NETDELAY_SRC", "/work/shared/netdelay/delaylink.c")
    if not os.access(relay, os.X_OK):
        os.makedirs(os.path.dirname(relay), exist_ok=True)
        sh("gcc", "-O2", "-o", relay, src)
    if a.udp:
        a.no_reference = True  # the reference talks TCP; --udp measures our UDP layer alone
    if not a.no_reference and not shutil.which("aria2c"):
        raise SystemExit("aria2c is missing: install what bench/deps-seed.list names")

    def on_term(signum, frame):
        raise SystemExit("terminated by signal %d" % signum)
    signal.signal(signal.SIGTERM, on_term)

    work = tempfile.mkdtemp(prefix="wexa-fetch-bench-")
    os.chmod(work, 0o755)
    size = a.size * 1048576
    media_file = os.path.join(work, "clip.rmvb")
    with open(media_file, "wb") as f:
        f.write(os.urandom(size))
    counts = [int(x) for x in a.publishers.split(",")]
    link = None
    try:
        for rtt in [int(x) for x in a.rtt.split(",")]:
            print("== round trip %d ms, %s per publisher link, %d MiB%s, load average %s ==" %
                  (rtt, a.rate, a.size, ", UDP sessions" if a.udp else "",
                   " ".join(open("/proc/loadavg").read().split()[:3])), flush=True)
            link = links_up(relay, rtt // 2, a.rate, max(counts), a.udp)
            stun = spawn(NS_HUB, ["stund", "-h", STUN_A, "-a", STUN_B, "-p", "3478"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            index = spawn(NS_HUB, [index_bin, "0", "--bind", HUB_ADDR, "--report-ms", "0"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            first = index.stdout.readline()
            index_addr = first.split("listening on UDP ")[1].split()[0]
            drain = subprocess.Popen(["cat"], stdin=index.stdout, stdout=subprocess.DEVNULL)
            started.append(drain)
            stun_env = {"WEXA_STUN_SERVERS": "%s:3478,%s:3478" % (STUN_A, STUN_A)}
            try:
                ours = {} if a.no_ours else run_ours(a, work, media_file, index_addr, stun_env, counts, size)
                ref = [] if a.no_reference else run_reference(a, work, media_file, size)
            finally:
                for p in (index, drain, stun):
                    stop_process(p, 5)
            for count in counts:
                summary("ours, %d publisher(s)" % count, ours.get(count, []))
            summary("reference", ref)
            links_down(link)
            link = None
    finally:
        for p in reversed(started):
            if p.poll() is None:
                stop_process(p, 5)
        links_down(link)
        if os.environ.get("WEXA_KEEP_HOME"):
            print("kept:", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
