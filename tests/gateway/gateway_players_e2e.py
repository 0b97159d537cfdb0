#!/usr/bin/env python3
"""Standard players against a real WexaServer's HTTP gateway on 127.0.0.1.

An MP4 made at test time by ffmpeg (its index at the end, as ffmpeg writes by default) is
published under a name with a blank and '&'; the link comes from `wexactl report --links`.

  --part ffprobe   ffprobe reads the file over that link (it needs a second connection to
                   read the index at the end while the first is open).
  --part chromium  headless chromium opens the link as a page (the gateway's Content-Type
                   makes it a video, not a download), plays it, seeks near the end and
                   reaches it. Driven through the DevTools protocol on a pipe: no port, no
                   extra package.

A missing program skips the part (exit 77) with a line saying which. Chromium is kept on this
machine: every host but 127.0.0.1 resolves to nothing and any other request goes to a proxy
address on the loopback where nobody listens.
"""
import argparse
import fcntl
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))
from control_wexactl_e2e import Run, check  # noqa: E402  (the server-in-a-folder harness)

SKIP = 77
NAME = "clip & co 1.mp4"
SECONDS = 6


def make_clip(path):
    # H.264 with a key frame every second (quick seeks), no faststart: the index ends the file.
    # Lossless over a little noise: about 5 MB, so that reading through to the index at the
    # gateway's default pace (16 KiB/s a connection) would take minutes; a player has to open
    # a second connection at the end.
    r = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                        "-i", "testsrc=duration=%d:size=320x240:rate=25,noise=alls=4:allf=t" % SECONDS,
                        "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-pix_fmt", "yuv420p",
                        "-g", "25", path],
                       capture_output=True, text=True, timeout=120)
    check(r.returncode == 0, "ffmpeg made the clip: " + r.stderr)
    with open(path, "rb") as f:
        data = f.read()
    check(data.find(b"moov") > data.find(b"mdat") > 0, "the clip's index lies after its data")
    return len(data)


def publish_and_link(run, media, size):
    run.ok("publish", "--wait", "--timeout", "60", media)
    links = run.ok("report", "--links", "--host", "127.0.0.1").split()
    check(len(links) == 1, "one link: %r" % links)
    link = links[0]
    check(link.endswith("/clip%20%26%20co%201.mp4") and "/%d/" % size in link,
          "the link carries the size and the encoded name: " + link)
    return link


def ffprobe_part(link):
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_name",
                        "-of", "json", link], capture_output=True, text=True, timeout=60)
    check(r.returncode == 0, "ffprobe exit %d: %s" % (r.returncode, r.stderr))
    out = json.loads(r.stdout)
    check([s["codec_name"] for s in out["streams"]] == ["h264"], "ffprobe sees the video: %r" % out)
    check(abs(float(out["format"]["duration"]) - SECONDS) < 0.2, "ffprobe's duration: %r" % out)


class DevTools:
    """The DevTools protocol over the pipe chromium reads on fd 3 and writes on fd 4: JSON
    messages, each ended by a NUL byte."""

    def __init__(self, profile):
        to_child, self.out = os.pipe()
        self.inp, from_child = os.pipe()

        def fds():  # in the child, before it closes the rest: the pipe ends on 3 and 4
            a = fcntl.fcntl(to_child, fcntl.F_DUPFD, 10)  # first out of the way of 3 and 4
            b = fcntl.fcntl(from_child, fcntl.F_DUPFD, 10)
            os.dup2(a, 3)
            os.dup2(b, 4)

        args = ["chromium", "--headless", "--remote-debugging-pipe", "--user-data-dir=" + profile,
                "--disable-gpu", "--disable-dev-shm-usage", "--mute-audio", "--no-first-run",
                "--no-default-browser-check",
                "--autoplay-policy=no-user-gesture-required",
                # Nothing leaves the machine: background services off, other names unresolved,
                # anything else sent to a loopback port where nobody listens.
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-domain-reliability", "--disable-breakpad", "--no-pings",
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                "--proxy-server=http://127.0.0.1:9", "--proxy-bypass-list=127.0.0.1",
                "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")  # the sandbox refuses to run as root
        self.log = open(os.path.join(profile, "chromium.log"), "wb")
        self.proc = subprocess.Popen(args, pass_fds=(3, 4), preexec_fn=fds, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        os.close(to_child)
        os.close(from_child)
        self.next_id = 0
        self.buffer = b""

    def call(self, method, params=None, session=None, timeout=60):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self.out, json.dumps(msg).encode() + b"\0")
        deadline = time.time() + timeout
        while True:
            while b"\0" in self.buffer:
                raw, self.buffer = self.buffer.split(b"\0", 1)
                reply = json.loads(raw)
                if reply.get("id") == self.next_id:
                    check("error" not in reply, "%s: %r" % (method, reply.get("error")))
                    return reply["result"]
            check(time.time() < deadline and self.proc.poll() is None, "chromium answers " + method)
            if select.select([self.inp], [], [], 1.0)[0]:
                chunk = os.read(self.inp, 65536)
                check(chunk, "chromium closed its pipe during " + method)
                self.buffer += chunk

    def evaluate(self, session, expression, timeout=60):
        r = self.call("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                           "returnByValue": True}, session, timeout)
        check("exceptionDetails" not in r, "page script: %r" % r.get("exceptionDetails"))
        return r["result"].get("value")

    def close(self):
        if self.proc.poll() is None:
            try:
                self.call("Browser.close", timeout=10)
                self.proc.wait(timeout=15)
            except (SystemExit, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        os.close(self.out)
        os.close(self.inp)
        self.log.close()


# Plays from the start, then seeks a second before the end and waits for the end; a stall
# fails with where the element stood.
PLAY_AND_SEEK = """
(async () => {
  const v = document.querySelector('video');
  const state = () => JSON.stringify({time: v.currentTime, duration: v.duration, ready: v.readyState,
                                      network: v.networkState, error: v.error && v.error.code});
  const until = (cond, ms, what) => new Promise((done, fail) => {
    const start = Date.now();
    const look = () => cond() ? done() : Date.now() - start > ms ? fail(new Error(what + ' ' + state()))
                                                                  : setTimeout(look, 100);
    look();
  });
  v.muted = true;
  await v.play();
  await until(() => v.currentTime > 0.5, 30000, 'playing');
  const duration = v.duration;
  v.currentTime = duration - 1;
  await until(() => v.ended, 30000, 'reaching the end');
  return {type: document.contentType, duration, time: v.currentTime, ended: v.ended};
})()
"""


def chromium_part(run, link):
    run.ok("defaults", "--http-limit", "60000")  # plays in real time, read at once
    profile = tempfile.mkdtemp(prefix="chromium-", dir=run.home)
    tools = DevTools(profile)
    try:
        target = tools.call("Target.createTarget", {"url": link})["targetId"]
        session = tools.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        deadline = time.time() + 30
        while not tools.evaluate(session, "!!document.querySelector('video')"):
            check(time.time() < deadline, "chromium shows the link as a video")
            time.sleep(0.2)
        result = tools.evaluate(session, PLAY_AND_SEEK, timeout=90)
        check(result["type"] == "video/mp4", "served as video/mp4: %r" % result)
        check(abs(result["duration"] - SECONDS) < 0.2 and result["ended"], "played to the end: %r" % result)
    finally:
        tools.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--ctl", required=True)
    ap.add_argument("--part", choices=["ffprobe", "chromium"], required=True)
    a = ap.parse_args()
    needed = ["ffmpeg", "ffprobe"] if a.part == "ffprobe" else ["ffmpeg", "chromium"]
    missing = [p for p in needed if not shutil.which(p)]
    if missing:
        print("SKIPPED: %s not installed" % ", ".join(missing))
        return SKIP
    run = Run(a.server, a.ctl)
    try:
        media = run.home + "Media/"
        os.makedirs(media, exist_ok=True)
        size = make_clip(media + NAME)
        run.start()
        link = publish_and_link(run, media + NAME, size)
        if a.part == "ffprobe":
            ffprobe_part(link)
        else:
            chromium_part(run, link)
        print("ok: %s over %s" % (a.part, link))
        return 0
    finally:
        run.stop()
        shutil.rmtree(run.home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
