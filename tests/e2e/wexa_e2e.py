"""Shared pieces of the end-to-end tests: real WexaIndex and WexaServer processes on loopback,
each server in its own program folder, driven through wexactl.

Every port is ephemeral; STUN, SSDP and (unless given) the index point at a loopback UDP port
that nobody answers on, so NAT detection fails fast and nothing leaves the machine. Processes
are ended by their own PID only.
"""
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def check(cond, what):
    if not cond:
        raise SystemExit("FAILED: " + what)


def wait_until(what, fn, timeout, step=0.25):
    """Polls fn until it returns something true; returns it, or fails after timeout seconds."""
    deadline = time.time() + timeout
    last = None
    while time.time() < deadline:
        last = fn()
        if last:
            return last
        time.sleep(step)
    raise SystemExit("FAILED: timed out waiting for %s (last: %r)" % (what, last))


def stop_process(proc, timeout=15):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


# A loopback UDP port that nobody answers on: bound here and never read, so datagrams sent to
# it vanish without ICMP errors and nobody else can take the port meanwhile.
_silent_sock = None


def silent_port():
    global _silent_sock
    if _silent_sock is None:
        _silent_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        _silent_sock.bind(("127.0.0.1", 0))
    return _silent_sock.getsockname()[1]


def udp_port_pair():
    """Two consecutive UDP ports free on 127.0.0.1 and 127.0.0.2."""
    for _ in range(50):
        base = free_port(socket.SOCK_DGRAM)
        socks = []
        try:
            for ip in ("127.0.0.1", "127.0.0.2"):
                for port in (base, base + 1):
                    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    socks.append(u)
                    u.bind((ip, port))
            return base
        except OSError:
            continue
        finally:
            for u in socks:
                u.close()
    raise SystemExit("FAILED: no free pair of UDP ports")


class Stun:
    """A real RFC 3489 server (Debian's stund) on 127.0.0.1 and 127.0.0.2: on loopback every
    address is our own, so servers detect an open Internet (NAT type 0) and take TCP
    connections from their peers, as on a public address."""

    def __init__(self):
        self.proc = None
        if not shutil.which("stund"):
            raise Skip("stund is not installed (scripts/install-deps.sh)")
        for _ in range(3):
            self.port = udp_port_pair()
            self.proc = subprocess.Popen(["stund", "-h", "127.0.0.1", "-a", "127.0.0.2", "-p", str(self.port),
                                          "-o", str(self.port + 1)],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self.answers():
                return
            stop_process(self.proc, 5)
        raise SystemExit("FAILED: stund did not start")

    def answers(self, timeout=10):
        # A binding request (RFC 3489): a server that detects its NAT type before stund is up
        # would take itself for blocked.
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(0.2)
        try:
            deadline = time.time() + timeout
            while time.time() < deadline and self.proc.poll() is None:
                u.sendto(struct.pack(">HH", 1, 0) + os.urandom(16), ("127.0.0.1", self.port))
                try:
                    data, _ = u.recvfrom(1024)
                    if data[:2] == b"\x01\x01":
                        return True
                except socket.timeout:
                    pass
            return False
        finally:
            u.close()

    def servers(self):
        return "127.0.0.1:%d,127.0.0.1:%d" % (self.port, self.port)

    def stop(self):
        stop_process(self.proc, 5)


class Skip(Exception):
    pass


def run_main(main):
    """Runs a test's main; a Skip exits 77, which ctest reports as skipped. SIGTERM (ctest's
    time-out) unwinds like a failure, so every process started is still stopped."""
    def on_term(signum, frame):
        raise SystemExit("FAILED: terminated by signal %d" % signum)
    signal.signal(signal.SIGTERM, on_term)
    try:
        main()
    except Skip as e:
        print("SKIP:", e)
        raise SystemExit(77)


class Index:
    """A WexaIndex on an ephemeral loopback port."""

    def __init__(self, binary, workdir, extra=()):
        self.log_path = os.path.join(workdir, "index.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([binary, "0", "--bind", "127.0.0.1", "--report-ms", "0"] + list(extra),
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        first = self.proc.stdout.readline().decode(errors="replace")
        self.log.write(first.encode())
        check("listening on UDP" in first, "WexaIndex did not start: %r" % first)
        self.port = int(first.split("listening on UDP ")[1].split()[0].rsplit(":", 1)[1])
        # The rest of its output goes to the log file.
        self._drain = subprocess.Popen(["cat"], stdin=self.proc.stdout, stdout=self.log)
        self.proc.stdout.close()

    def address(self):
        return "127.0.0.1:%d" % self.port

    def stop(self):
        stop_process(self.proc)
        stop_process(self._drain, 5)
        self.log.close()


def write_config(home, http_port, media_folder):
    """A first Wexa.cfg in the program folder `home`: a private HTTP port (the default one may be
    taken), the media folder as the server names it, and a peer id of its own: the index tells
    servers apart by the id's serial (bytes 12-19)."""
    serial = os.urandom(4).hex().upper().encode()
    header = b"WEXA00000000" + serial + bytes(4) + bytes([50, 8, 5, 10])
    header += struct.pack("<HH", http_port, 16) + bytes(20)
    with open(os.path.join(home, "Wexa.cfg"), "wb") as f:
        f.write(header + media_folder.encode() + b"\0")


class Server:
    """A WexaServer in its own program folder."""

    def __init__(self, binary, ctl, root, name, index_addr=None, extra_env=None):
        self.binary, self.ctl_bin, self.name = binary, ctl, name
        self.home = os.path.join(root, name) + "/"
        os.makedirs(self.home, exist_ok=True)
        self.control = free_port()
        self.http = free_port()
        silent = silent_port()
        self.env = dict(os.environ,
                        WEXA_HOME=self.home,
                        WEXA_CONTROL_PORT=str(self.control),
                        WEXA_PEER_PORT=str(free_port()),
                        WEXA_STARTUP_DELAY_MS="0",
                        WEXA_STUN_SERVERS="127.0.0.1:%d,127.0.0.1:%d" % (silent, silent),
                        WEXA_INDEX_SERVER=index_addr or "127.0.0.1:%d" % silent,
                        WEXA_INDEX_FALLBACK="127.0.0.1",
                        WEXA_SSDP="127.0.0.1:%d" % silent,
                        WEXA_TRACKER_URL="http://127.0.0.1:%d/announce" % silent,
                        WEXA_LOCAL_ADDR="127.0.0.1",
                        WEXA_SCM_DIR=self.home + "scm/",
                        WEXA_REGISTRY_DIR=self.home + "registry/")
        self.env.pop("WEXA_SCM_SERVICE", None)
        if extra_env:
            self.env.update(extra_env)
        self.proc = None
        self.log = None
        self.write_config()

    def write_config(self):
        write_config(self.home, self.http, self.home + "Media/")

    def log_text(self):
        try:
            with open(self.home + "server.log", "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def start(self, timeout=40):
        self.log = open(self.home + "server.log", "ab")
        self.proc = subprocess.Popen([self.binary], env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise SystemExit("%s exited with %d:\n%s" % (self.name, self.proc.returncode, self.log_text()))
            if self.ctl("info").returncode == 0:
                return
            time.sleep(0.2)
        raise SystemExit("%s did not answer on its control port" % self.name)

    def stop(self):
        stop_process(self.proc)
        self.proc = None
        if self.log:
            self.log.close()
            self.log = None

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc = None
        if self.log:
            self.log.close()
            self.log = None

    def ctl(self, *args):
        return subprocess.run([self.ctl_bin, "--port", str(self.control)] + list(args), env=self.env,
                              capture_output=True, text=True, timeout=60)

    def ok(self, *args):
        r = self.ctl(*args)
        if r.returncode != 0:
            raise SystemExit("%s: wexactl %s: exit %d\n%s%s" % (self.name, " ".join(args), r.returncode,
                                                                r.stdout, r.stderr))
        return r.stdout

    def json(self, *args):
        return json.loads(self.ok("--json", *args))

    def info(self):
        return self.json("info")

    def tasks(self, folder):
        return self.json("list", "--folder", folder)

    def task(self, handle):
        t = self.json("task", str(handle))
        return t[0] if t else None

    def peers(self, handle):
        return self.json("peers", str(handle))

    def peer_id_hex(self):
        pid = self.info()["peer_id"]
        return pid.encode().hex().upper() if len(pid) == 20 else pid.upper()


def id_tail(hex_id):
    """Bytes 8-19 of a peer id (hex): the part that stays the same across log-ins."""
    return hex_id.upper()[16:40]


def stop_all(*parts):
    """Stops each part that was started (servers, index servers, stund), in the order given."""
    for part in parts:
        if part:
            part.stop()


class TempRoot:
    def __init__(self, prefix):
        self.path = tempfile.mkdtemp(prefix=prefix)

    def remove(self):
        if os.environ.get("WEXA_KEEP_HOME"):
            print("kept:", self.path)
        else:
            shutil.rmtree(self.path, ignore_errors=True)


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


class IndexProbe:
    """A bare index client on loopback: logs in and asks about tasks, as a server would."""

    def __init__(self, port, peer_id=b"-PROBE-" + b"0" * 5 + b"E2EPROBE"):
        self.addr = ("127.0.0.1", port)
        self.peer_id = peer_id
        self.seq = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(2)

    def call(self, mtype, body):
        self.seq += 1
        msg = struct.pack(">HHI", 8 + 20 + len(body), mtype, self.seq) + self.peer_id + body
        for _ in range(5):
            self.sock.sendto(msg, self.addr)
            try:
                while True:
                    data, _ = self.sock.recvfrom(2048)
                    if len(data) >= 8 and struct.unpack(">HI", data[2:8]) == (mtype, self.seq):
                        return data
            except socket.timeout:
                continue
        raise SystemExit("FAILED: the index did not answer message %d" % mtype)

    def login(self):
        a = self.call(769, socket.inet_aton("127.0.0.1") + struct.pack(">HBB", 1, 0, 0))
        check(a[14] == 0, "probe log-in accepted")

    def peers(self, task_hash_hex):
        """Status and the peer-id tails (hex) of a 774 answer."""
        a = self.call(774, bytes.fromhex(task_hash_hex))
        tails = [a[i:i + 12].hex().upper() for i in range(32, len(a) - 19, 20)]
        return a[28], tails

    def users(self, task_hash_hex):
        a = self.call(775, bytes.fromhex(task_hash_hex))
        return a[31] - 1

    def logout(self):
        self.seq += 1
        self.sock.sendto(struct.pack(">HHI", 28, 770, self.seq) + self.peer_id, self.addr)

    def close(self):
        self.sock.close()
