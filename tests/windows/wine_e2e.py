#!/usr/bin/env python3
"""The Windows server as a service under Wine, serving a Linux server on loopback.

`WexaServer.exe -I` installs and starts the service through Wine's service control manager,
`wexactl.exe` publishes a folder over 127.0.0.1:8082, a Linux WexaServer (the Release build)
fetches the file from the Windows one byte-exact, a Linux WexaIndex introducing the two, and
`KillRD.exe stop` and `remove` take the service down: stopped, its process gone, then deleted.

Run by scripts/windows-test.sh in its own Wine prefix (WINEPREFIX), under a persistent
wineserver that the stage starts and ends: Wine's services end with the last user process
otherwise. No Wine command gets a pipe for its output: the service manager that the first one
starts would inherit it and keep it open, so every output goes to a file.
"""
import argparse
import glob
import json
import os
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from wexa_e2e import (Index, Server, Skip, Stun, TempRoot, check, free_port, run_main,  # noqa: E402
                      same_bytes, silent_port, stop_all, wait_until,
                      write_config)

SERVICE = "Wexa Server"
CONTROL_PORT = 8082


def windows_path(path):
    """The path as the Windows programs see it: Wine maps the Linux root to drive Z:."""
    return "Z:" + os.path.abspath(path).replace("\\", "/")


def port_answers(port):
    s = socket.socket()
    s.settimeout(2)
    try:
        return s.connect_ex(("127.0.0.1", port)) == 0
    finally:
        s.close()


def service_processes(home):
    """Processes running the service's program from `home` (Wine shows its Windows path)."""
    exe = windows_path(home + "WexaServer.exe").replace("/", "\\").lower()
    found = []
    for cmdline in glob.glob("/proc/[0-9]*/cmdline"):
        try:
            with open(cmdline, "rb") as f:
                if exe in f.read().decode(errors="replace").lower():
                    found.append(cmdline.split("/")[2])
        except OSError:
            pass
    return found


class Wine:
    """Runs Windows programs in the stage's prefix, each with its output in a file of its own."""

    def __init__(self, wine, root, env):
        self.wine, self.root, self.env = wine, root, env
        self.calls = 0
        self.transcript = []

    def run(self, args, timeout=120, env=None):
        self.calls += 1
        out_path = os.path.join(self.root, "wine-%03d.log" % self.calls)
        with open(out_path, "wb") as out:
            try:
                rc = subprocess.run([self.wine] + args, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, env=env or self.env, timeout=timeout).returncode
            except subprocess.TimeoutExpired:
                rc = "timed out after %d s" % timeout
        with open(out_path, "rb") as f:
            text = f.read().decode(errors="replace")
        self.transcript.append("$ %s -> %s\n%s" % (" ".join(os.path.basename(a) for a in args), rc, text))
        return rc, text

    def service_state(self):
        """The state word `sc query` prints (RUNNING, STOPPED, ...), or None once it is gone."""
        rc, text = self.run(["sc", "query", SERVICE], timeout=60)
        if "SERVICE_NAME" not in text:
            return None
        for line in text.splitlines():
            if "STATE" in line:
                return line.split()[-1]
        return "?"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    top = os.path.normpath(os.path.join(here, "..", ".."))
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", default=shutil.which("wine64") or "/usr/lib/wine/wine64")
    ap.add_argument("--windows-build", default=os.path.join(top, "build", "windows"))
    ap.add_argument("--linux-build", default=os.environ.get("WEXA_LINUX_BUILD") or os.path.join(top, "build", "release"))
    a = ap.parse_args()

    win_bin = {name: os.path.join(a.windows_build, sub, name + ".exe")
               for name, sub in (("WexaServer", "server"), ("wexactl", "tools"), ("KillRD", "stoptool"))}
    linux_bin = {name: os.path.join(a.linux_build, sub, name)
                 for name, sub in (("WexaServer", "server"), ("wexactl", "tools"), ("WexaIndex", "index"))}
    for path in list(win_bin.values()) + list(linux_bin.values()):
        if not os.access(path, os.X_OK):
            raise Skip("%s is not built (the Release and Windows builds come first)" % path)
    if not os.environ.get("WINEPREFIX"):
        raise Skip("WINEPREFIX is not set: run it from scripts/windows-test.sh")
    if port_answers(CONTROL_PORT):
        raise SystemExit("FAILED: another program holds 127.0.0.1:%d, the Windows server's control port; "
                         "stop it and run again" % CONTROL_PORT)

    root = TempRoot("wexa-wine-e2e-")
    began = time.time()
    index = stun = linux = wine = None
    installed = False
    try:
        stun = Stun()
        index = Index(linux_bin["WexaIndex"], root.path)

        # The Windows program folder: the programs, a first configuration, a folder to publish.
        home = os.path.join(root.path, "win") + "/"
        os.makedirs(home)
        for path in win_bin.values():
            shutil.copy(path, home)
        write_config(home, free_port(), windows_path(home + "Media") + "/")
        shows = os.path.join(root.path, "Shows") + "/"
        os.makedirs(shows)
        size = 3 * 1024 * 1024 + 12345  # ends inside a piece and inside a block
        with open(shows + "clip.rmvb", "wb") as f:
            f.write(os.urandom(size))

        # The settings of the shell that installs the service are the service's settings.
        silent = silent_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("WEXA_")}
        env.update(WEXA_STARTUP_DELAY_MS="0",
                   WEXA_PEER_PORT=str(free_port()),
                   WEXA_INDEX_SERVER=index.address(),
                   WEXA_INDEX_FALLBACK="127.0.0.1",
                   WEXA_STUN_SERVERS=stun.servers(),
                   WEXA_SSDP="127.0.0.1:%d" % silent,
                   WEXA_TRACKER_URL="http://127.0.0.1:%d/announce" % silent,
                   WEXA_LOCAL_ADDR="127.0.0.1")
        wine = Wine(a.wine, root.path, env)
        server_exe, ctl_exe, killrd_exe = (home + n + ".exe" for n in ("WexaServer", "wexactl", "KillRD"))

        # A service left by an interrupted run would keep its old program and settings.
        if wine.service_state() is not None:
            wine.run([server_exe, "-U"], timeout=120)
            wait_until("the old service gone", lambda: wine.service_state() is None, 60, step=1)

        rc, out = wine.run([server_exe, "-I"], timeout=240)
        installed = True
        check(rc == 0 and 'the service "%s" is running' % SERVICE in out, "WexaServer.exe -I installs and starts "
              "the service (exit %s):\n%s" % (rc, out))
        check(wine.service_state() == "RUNNING", "sc query shows the service running")

        def windows_info():
            rc, text = wine.run([ctl_exe, "--json", "info"], timeout=60)
            return json.loads(text) if rc == 0 else None

        linux = Server(linux_bin["WexaServer"], linux_bin["wexactl"], root.path, "linux", index.address(),
                       {"WEXA_STUN_SERVERS": stun.servers()})
        linux.start()
        wait_until("the Windows server logged in to the index",
                   lambda: (windows_info() or {}).get("logged_in"), 90, step=1)
        wait_until("the Linux server logged in to the index", lambda: linux.info()["logged_in"], 60)

        rc, out = wine.run([ctl_exe, "publish", windows_path(shows) + "/"], timeout=60)
        check(rc == 0, "wexactl.exe publish (exit %s):\n%s" % (rc, out))

        def published():
            rc, text = wine.run([ctl_exe, "--json", "list", "--folder", windows_path(shows) + "/"], timeout=60)
            tasks = json.loads(text) if rc == 0 else []
            return tasks[0] if len(tasks) == 1 and tasks[0]["published"] and tasks[0]["size"] == size else None
        task = wait_until("the Windows server's published task", published, 120, step=1)

        # The Linux server knows the task by its hash alone and finds the Windows one through the index.
        got = os.path.join(root.path, "Got") + "/"
        os.makedirs(got)
        linux.ok("fetch", task["hash"], got + "clip.rmvb")

        def fetched():
            tasks = linux.json("list", "--hash", task["hash"])
            t = tasks[0] if tasks else None
            return t if t and t["size"] == size and t["completed"] == size else None
        wait_until("the Linux server fetched the file", fetched, 240, step=1)
        check(same_bytes(shows + "clip.rmvb", got + "clip.rmvb"), "the fetched file is byte-exact")

        # The installer's tool takes the service down.
        rc, out = wine.run([killrd_exe, "stop"], timeout=120)
        check(rc == 0, "KillRD.exe stop ends with 0:\n%s" % out)
        wait_until("the service stopped", lambda: wine.service_state() == "STOPPED", 90, step=1)
        wait_until("the control port closed", lambda: not port_answers(CONTROL_PORT), 30, step=1)
        # "Stopped" is said once the service has wound down: its process ends right after.
        wait_until("the service's process ended", lambda: not service_processes(home), 30, step=1)
        rc, out = wine.run([killrd_exe, "remove"], timeout=120)
        check(rc == 0, "KillRD.exe remove ends with 0:\n%s" % out)
        wait_until("the service deleted", lambda: wine.service_state() is None, 60, step=1)
        installed = False
        # The service had no console: its lines are in its log beside the program.
        with open(home + SERVICE + ".log", "rb") as f:
            lines = f.read().decode(errors="replace")
        check("WexaServer started:" in lines and "control 127.0.0.1:%d" % CONTROL_PORT in lines,
              "the service's log has its start line:\n" + lines[-3000:])
        print("Windows end to end under Wine: ok (%.0f s, %d Wine commands)" % (time.time() - began, wine.calls))
    except SystemExit as e:
        if wine:
            print("---- Wine commands\n" + "\n".join(wine.transcript)[-12000:])
        try:
            with open(os.path.join(root.path, "win", SERVICE + ".log"), "rb") as f:
                print("---- Windows service log\n" + f.read().decode(errors="replace")[-8000:])
        except OSError:
            pass
        if linux:
            print("---- Linux server log\n" + linux.log_text()[-6000:])
        raise e
    finally:
        if wine and installed:
            wine.run([os.path.join(root.path, "win", "WexaServer.exe"), "-U"], timeout=120)
        stop_all(linux, index, stun)
        root.remove()


if __name__ == "__main__":
    run_main(main)
