#!/usr/bin/env python3
"""End to end: a real WexaServer in a private program folder, driven only through wexactl.

Publishes a folder, lists, pauses, switches, changes an advert, reports links, removes one task,
restarts the server and sees the recorded tasks come back with their advert, withdraws the
folder, and checks what wexactl says once the server is gone. Every port is an ephemeral loopback port; the STUN, index and
SSDP destinations point at a loopback UDP port nobody answers on, so detection fails fast.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Run:
    def __init__(self, server, ctl):
        self.server, self.ctl_bin = server, os.path.abspath(ctl)
        self.home = tempfile.mkdtemp(prefix="wexa-e2e-") + "/"
        self.control = free_port()
        silent = free_port(socket.SOCK_DGRAM)
        self.http = free_port()
        self.env = dict(os.environ,
                        WEXA_HOME=self.home,
                        WEXA_CONTROL_PORT=str(self.control),
                        WEXA_PEER_PORT="0",  # any free one: a port picked here may be taken by then
                        WEXA_STARTUP_DELAY_MS="0",
                        WEXA_STUN_SERVERS="127.0.0.1:%d,127.0.0.1:%d" % (silent, silent),
                        WEXA_INDEX_SERVER="127.0.0.1:%d" % silent,
                        WEXA_INDEX_FALLBACK="127.0.0.1",
                        WEXA_SSDP="127.0.0.1:%d" % silent,
                        WEXA_SCM_DIR=self.home + "scm/",
                        WEXA_REGISTRY_DIR=self.home + "registry/",
                        WEXA_PUBLISH_ROOTS=os.path.realpath(self.home),
                        # wexactl alone publishes here: a task it removes must stay removed
                        # across the restart, which the media folder's watcher would undo.
                        WEXA_WATCH_MEDIA="0")
        self.proc = None
        self.log = None
        self.write_config()

    def write_config(self):
        # A first configuration with a private HTTP port (the default one may be taken).
        header = b"WEXA0000000000000000" + bytes(4) + bytes([50, 8, 5, 10])
        header += struct.pack("<HH", self.http, 16) + bytes(20)
        with open(self.home + "Wexa.cfg", "wb") as f:
            f.write(header + (self.home + "Media/").encode() + b"\0")

    def start(self):
        self.log = open(self.home + "server.log", "ab")
        self.proc = subprocess.Popen([self.server], env=self.env, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        deadline = time.time() + 60  # a loaded machine (sanitizers) starts slowly
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise SystemExit("server exited with %d" % self.proc.returncode)
            if self.ctl_rc("info") == 0:
                return
            time.sleep(0.1)
        raise SystemExit("server did not answer on its control port")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.log:
            self.log.close()
        self.proc = None

    def ctl(self, *args):
        return subprocess.run([self.ctl_bin, "--port", str(self.control)] + list(args), env=self.env,
                              capture_output=True, text=True, timeout=60)

    def ctl_rc(self, *args):
        return self.ctl(*args).returncode

    def ok(self, *args):
        r = self.ctl(*args)
        if r.returncode != 0:
            raise SystemExit("wexactl %s: exit %d\n%s%s" % (" ".join(args), r.returncode, r.stdout,
                                                           r.stderr))
        return r.stdout

    def tasks(self, folder):
        return json.loads(self.ok("--json", "list", "--folder", folder))

    def wait_tasks(self, folder, count, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            t = self.tasks(folder)
            if len(t) == count:
                return t
            time.sleep(0.2)
        raise SystemExit("expected %d tasks in %s, have %r" % (count, folder, self.tasks(folder)))


def check(cond, what):
    if not cond:
        raise SystemExit("FAILED: " + what)


COMMANDS = ["info", "publish", "publish-file", "withdraw", "list", "task", "count", "peers", "files",
            "activate", "pause", "remove", "limits", "defaults", "anti-leech", "anti-download",
            "advert", "report", "stream", "fetch", "fetch-torrent", "media-folder", "reload-rules",
            "metrics"]

# (arguments, text the one-line reason holds): each is refused with exit 2 before anything is sent.
BAD_VALUES = [
    (["defaults", "--upload", "5000"], "--upload"),
    (["defaults", "--connections", "x"], "--connections"),
    (["task", "abc"], "HANDLE"),
    (["task", "0"], "HANDLE"),
    (["list", "--hash", "12"], "40 hexadecimal digits"),
    (["list", "--folder", "/a/", "--published"], "excludes"),
    (["limits", "1", "40", "3"], "limits takes"),
    (["anti-leech", "1", "maybe"], "on|off"),
    (["stream", "1", "300"], "INDEX"),
    (["report", "--from", "2020-01-01"], "--to"),
    (["publish"], "PATH"),
    (["publish", "/a", "--timeout", "0"], "--timeout"),
    (["--port", "70000", "info"], "--port"),
    (["bogus"], "unknown command"),
]

METRIC_LINE = re.compile(r'^(# (HELP|TYPE) wexa_\w+ .+|wexa_\w+(\{(\w+="([^"\\]|\\.)*",?)+\})? \d+)$')


def packaged_docs_checks():
    """The manual page and the bash completion name every command wexactl has."""
    packaging = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging")
    with open(os.path.join(packaging, "man", "wexactl.1")) as f:
        man = re.sub(r"\\f[BIRP]", "", f.read()).replace("\\-", "-")
    completion = os.path.join(packaging, "bash-completion", "wexactl")
    r = subprocess.run(["bash", "-c", 'source "$1"; COMP_WORDS=(wexactl ""); COMP_CWORD=1; _wexactl; '
                        'printf "%s\\n" "${COMPREPLY[@]}"', "-", completion],
                       capture_output=True, text=True, timeout=30)
    offered = set(r.stdout.split())
    for cmd in COMMANDS:
        check(re.search(r"\b%s\b" % re.escape(cmd), man), "manual page describes " + cmd)
        check(cmd in offered, "bash completion offers %s: %r" % (cmd, r))


def scripting_checks(run):
    """What scripts rely on: help, one-line refusals, JSON that parses, publish --wait, metrics."""
    for cmd in COMMANDS:
        r = run.ctl(cmd, "--help")
        check(r.returncode == 0 and ("Usage: wexactl " + cmd) in r.stdout, "%s --help: %r" % (cmd, r))
    before = run.tasks(run.home)
    r = run.ctl("publish", "--help")
    check(r.returncode == 0 and run.tasks(run.home) == before, "publish --help publishes nothing")

    for args, reason in BAD_VALUES:
        r = run.ctl(*args)
        lines = r.stderr.splitlines()
        check(r.returncode == 2 and len(lines) == 1 and reason in lines[0] and r.stdout == "",
              "%s: one-line reason with %r and exit 2, got %d %r" % (args, reason, r.returncode, r.stderr))
        r = run.ctl(*(args + ["--json"]))
        check(r.returncode == 2 and json.loads(r.stdout)["exit_code"] == 2, "%s --json: JSON error" % args)

    # Options after the command, a relative path made absolute from the shell's folder.
    other = run.home + "other/"
    os.makedirs(other + "empty/")
    latin = (other + "\xe9t\xe9 caf\xe9.mp3").encode("latin-1")
    with open(latin, "wb") as f:
        f.write(os.urandom(20000))
    with open(other + "ok.mp3", "wb") as f:
        f.write(os.urandom(10000))
    r = subprocess.run([run.ctl_bin, "publish", "other/", "--wait", "--timeout", "60", "--port",
                        str(run.control)], cwd=run.home, env=run.env, capture_output=True,
                       timeout=120)
    check(r.returncode == 0 and b"2 of 2 files published" in r.stdout,
          "publish --wait of a relative folder: %r" % (r,))
    check(b"0 of 2 files published" in r.stderr or b"2 of 2" in r.stderr, "progress lines")

    # A name that is not UTF-8 comes out as valid JSON, each stray byte as its Latin-1 character.
    raw = subprocess.run([run.ctl_bin, "--port", str(run.control), "list", "--folder", other,
                          "--json"], env=run.env, capture_output=True, timeout=60)
    check(raw.returncode == 0, "list --json")
    names = {t["name"] for t in json.loads(raw.stdout.decode("utf-8", errors="strict"))}
    check(names == {"\u00e9t\u00e9 caf\u00e9.mp3", "ok.mp3"}, "escaped names: %r" % names)
    report = json.loads(run.ok("report", "--json", "--folder", other))
    check(len(report) == 2 and all(r["created"] > 0 for r in report), "report --json")

    # Nothing published: an empty folder, a file that is not there.
    r = run.ctl("--json", "publish", other + "empty/", "--wait", "--timeout", "2")
    out = json.loads(r.stdout)
    check(r.returncode == 1 and out["found"] == 0 and out["published"] == 0, "empty folder: %r" % (r,))
    r = run.ctl("publish", other + "missing.mp3", "--wait", "--timeout", "2")
    check(r.returncode == 1 and "not published: " + other + "missing.mp3" in r.stdout,
          "missing file: exit 1 with the file named: %r" % (r,))

    # Part published: the folder's link that leads outside the publishable folders is refused.
    part, outside = run.home + "part/", tempfile.mkdtemp(prefix="wexa-outside-")
    os.makedirs(part)
    try:
        with open(outside + "/x.mp3", "wb") as f:
            f.write(os.urandom(5000))
        with open(part + "in.mp3", "wb") as f:
            f.write(os.urandom(5000))
        os.symlink(outside + "/x.mp3", part + "out.mp3")
        r = run.ctl("publish", part, "--wait", "--timeout", "15")
        check(r.returncode == 4 and "1 of 2 files published" in r.stdout and
              "not published: " + part + "out.mp3" in r.stdout, "part published: exit 4: %r" % (r,))
        run.ok("withdraw", part)
    finally:
        shutil.rmtree(outside, ignore_errors=True)

    # Metrics: every line in the text format, the server's figures and each task.
    text = run.ok("metrics")
    for line in text.splitlines():
        check(METRIC_LINE.match(line), "metrics line: %r" % line)
    lines = text.splitlines()
    check("wexa_up 1" in lines, "wexa_up 1")
    tasks = [l for l in lines if l.startswith("wexa_task_size_bytes{")]
    check(len(tasks) == 2 and any('size_bytes{' in l and l.endswith(" 20000") for l in tasks),
          "per-task sizes: %r" % tasks)
    check(any(l.startswith("wexa_tasks ") for l in lines), "task count")
    run.ok("withdraw", other)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--ctl", required=True)
    a = ap.parse_args()
    run = Run(a.server, a.ctl)
    try:
        media = run.home + "Media/"
        os.makedirs(media, exist_ok=True)
        with open(media + "a.mp3", "wb") as f:
            f.write(os.urandom(70000))
        with open(media + "b.avi", "wb") as f:
            f.write(os.urandom(30000))

        run.start()
        info = json.loads(run.ok("--json", "info"))
        check(info["http_port"] == run.http, "server information carries the configured HTTP port")
        run.ok("defaults", "--upload", "200", "--connections", "9", "--password", "pw")
        info = json.loads(run.ok("--json", "info"))
        check(info["default_upload_kbs"] == 200 and info["default_connections"] == 9,
              "defaults stored")

        run.ok("publish", media, "--advert", "http://ad.localhost/e2e")
        tasks = run.wait_tasks(media, 2)
        by_name = {t["name"]: t for t in tasks}
        check(set(by_name) == {"a.mp3", "b.avi"}, "both files published")
        a_task, b_task = by_name["a.mp3"], by_name["b.avi"]
        check(a_task["advert"] == "http://ad.localhost/e2e", "advert carried")
        check(a_task["upload_kbs"] == 200 and a_task["published"], "defaults applied, published")
        check(run.ctl_rc("count", media) == 0, "count")

        run.ok("pause", str(a_task["handle"]))
        run.ok("anti-leech", str(a_task["handle"]), "on")
        run.ok("limits", str(a_task["handle"]), "40", "3", "4")
        one = json.loads(run.ok("--json", "task", str(a_task["handle"])))[0]
        check(one["state"] == "paused" and one["anti_leech"] and one["connection_limit"] == 3,
              "pause, switch and limits reach the task")

        by_hash = json.loads(run.ok("--json", "list", "--hash", a_task["hash"]))
        check(len(by_hash) == 1 and by_hash[0]["handle"] == a_task["handle"], "list by hash")
        links = run.ok("report", "--links", "--host", "127.0.0.1")
        check("/70000/" in links and links.strip().count("\n") == 1 and "/a.mp3" in links,
              "report links: " + links)

        run.ok("advert", str(a_task["handle"]), "http://ad.localhost/changed")
        run.ok("remove", str(b_task["handle"]))
        run.wait_tasks(media, 1)
        check(run.ctl_rc("remove", "999999") == 1, "removing an unknown handle fails")
        check(run.ctl_rc("bogus") == 2, "usage error")

        # Restart: the recorded task comes back, paused, with its switch; the removed one not.
        run.stop()
        run.start()
        back = run.wait_tasks(media, 1)
        check(back[0]["name"] == "a.mp3", "published task restored by job replay")
        check(back[0]["state"] == "paused" and back[0]["anti_leech"], "restored as it was left")
        check(back[0]["advert"] == "http://ad.localhost/changed",
              "the advert set before the restart is kept: %r" % back[0]["advert"])
        check(json.loads(run.ok("--json", "info"))["default_connections"] == 9, "defaults kept")

        run.ok("withdraw", media)
        run.wait_tasks(media, 0)
        scripting_checks(run)
        packaged_docs_checks()
        run.stop()
        r = run.ctl("info")
        check(r.returncode == 3 and "not running" in r.stderr, "no server: exit 3 and a clear message")
        r = run.ctl("--json", "info")
        check(r.returncode == 3 and json.loads(r.stdout)["exit_code"] == 3, "no server: JSON error")
        r = run.ctl("metrics")
        check(r.returncode == 3 and "wexa_up 0" in r.stdout.splitlines(), "metrics without a server")
        print("wexactl end to end: ok")
    finally:
        run.stop()
        if os.environ.get("WEXA_KEEP_HOME"):
            print("home kept:", run.home)
        else:
            shutil.rmtree(run.home, ignore_errors=True)


if __name__ == "__main__":
    main()
