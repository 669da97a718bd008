"""A built quorvel-server as a child process, for the tests beside this file.

Each server is started on 127.0.0.1 port 0, found through its ready line, and
stopped with a signal (or killed) at the end of its test. Python standard
library only.
"""
import hashlib
import http.client
import json
import os
import queue
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

READY = re.compile(r"正在监听 (\S+):(\d+)")
METRICS = re.compile(r"指标地址 http://(\S+):(\d+)/metrics")

# An event line: the local time, then the message.
EVENT = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S")

# A line of the access log in nginx's "combined" format, strictly: each
# quoted field holds printable ASCII but '"' and '\', or \xHH escapes.
_QUOTED = r'((?:[\x20\x21\x23-\x5b\x5d-\x7e]|\\x[0-9A-F]{2})*)'
COMBINED = re.compile(
    r'^(?P<addr>[0-9A-Fa-f.:]+) - - '
    r'\[(?P<time>\d\d/(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)/\d{4}:\d\d:\d\d:\d\d [+-]\d{4})\] '
    r'"(?P<request>%s)" (?P<status>[1-5]\d\d) (?P<bytes>\d+|-) "(?P<referer>%s)" "(?P<agent>%s)"$'
    % (_QUOTED, _QUOTED, _QUOTED))


def combined_fields(line, names):
    """The named fields of an access log line, which must be one."""
    m = COMBINED.match(line)
    if not m:
        raise AssertionError("not a combined log line: %r" % line)
    return tuple(m.group(n) for n in names)

# No wait in these tests is longer than this; a server that needs more is broken.
PATIENCE = 20


class Server:
    """One quorvel-server child process."""

    def __init__(self, binary, args, workdir, env=None):
        self.log_path = os.path.join(workdir, "server-%d.log" % id(self))
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([binary] + args, stdout=subprocess.PIPE, stderr=self.log, env=env)
        self.port = int(self._line(READY).group(2))
        # With a metrics listener, its address comes on the next line.
        self.metrics_port = int(self._line(METRICS).group(2)) if "--metrics-listen" in args else None

    def _line(self, pattern):
        lines = queue.Queue()
        threading.Thread(target=lambda: lines.put(self.proc.stdout.readline()), daemon=True).start()
        try:
            line = lines.get(timeout=PATIENCE).decode()
        except queue.Empty:
            self.proc.kill()
            raise AssertionError("no line %r from quorvel-server" % pattern.pattern)
        m = pattern.search(line)
        if not m:
            self.proc.kill()
            raise AssertionError("unexpected line: %r" % line)
        return m

    def request(self, method, target, headers=None):
        """(status, headers with lower-case names, body) of one request on a
        fresh connection."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=PATIENCE)
        try:
            conn.request(method, target, headers=headers or {})
            res = conn.getresponse()
            return res.status, dict((k.lower(), v) for k, v in res.getheaders()), res.read()
        finally:
            conn.close()

    def get(self, target, headers=None):
        return self.request("GET", target, headers)

    def wait_until_listed(self):
        """Waits until the first list is published (503 until then); HEAD,
        so that the log's GET lines are the test's own."""
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            status = self.request("HEAD", "/list")[0]
            if status != 503:
                return status
            time.sleep(0.02)
        raise AssertionError("the list was not published in %d s" % PATIENCE)

    def log_text(self):
        """What the server has written to standard error so far."""
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for_log(self, text):
        """Waits until the server's standard error holds `text`, without a
        request of its own. Fails with the log."""
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            if text in self.log_text():
                return
            time.sleep(0.02)
        raise AssertionError("no %r from the server in %d s; its log:\n%s" % (text, PATIENCE, self.log_text()))

    def wait_for_list(self, expected, seconds=PATIENCE):
        """Polls /list until its JSON equals `expected`; returns the seconds it
        took. Fails with the last body seen."""
        start = time.monotonic()
        body = None
        while time.monotonic() - start < seconds:
            status, _, body = self.get("/list")
            if status == 200 and json.loads(body) == expected:
                return time.monotonic() - start
            time.sleep(0.02)
        raise AssertionError("list not as expected after %.1f s: %r" % (seconds, body))

    def connect(self, rcvbuf=None):
        """A raw socket connected to the server; a small receive buffer makes
        a reader that does not read hold the server's sending back."""
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.settimeout(PATIENCE)
        s.connect(("127.0.0.1", self.port))
        return s

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self, sig=signal.SIGTERM):
        """Stops the server; returns its exit status, the seconds it took and
        its log."""
        start = time.monotonic()
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            code = self.proc.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            code = "did not stop"
        took = time.monotonic() - start
        self.proc.stdout.close()
        self.log.close()
        with open(self.log_path, "rb") as f:
            return code, took, f.read().decode("utf-8", "replace")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.log.close()


class ServerCase(unittest.TestCase):
    """A test with a scratch folder `pub` to publish and the servers it
    started, stopped at its end. `binary` is set from the command line."""

    binary = None

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        self.pub = os.path.join(self.root, "pub")
        os.mkdir(self.pub)
        self.servers = []
        self.sockets = []  # closed at the end

    def tearDown(self):
        for s in self.sockets:
            s.close()
        for s in self.servers:
            s.kill()
        self.tmp.cleanup()

    def start(self, *extra, listed=False, settle=0, env=None):
        """A server publishing `pub` with the options `extra` (and the
        environment `env`); with `listed`, once its first list is published.
        `settle`: its settle time, by default none, so that files written by
        a test are listed at once; None: the server's default."""
        args = ["--listen", "127.0.0.1:0"]
        if settle is not None:
            args += ["--settle-seconds", str(settle)]
        s = Server(self.binary, args + list(extra) + [self.pub], self.root, env)
        self.servers.append(s)
        if listed:
            s.wait_until_listed()
        return s

    def stop(self, server, sig=signal.SIGTERM):
        """Stops a server, which must end well; returns (seconds, log)."""
        self.servers.remove(server)
        code, took, log = server.stop(sig)
        self.assertEqual(code, 0, log)
        return took, log


def digest(data):
    return hashlib.sha256(data).hexdigest()


def write(path, data, mtime=None):
    with open(path, "wb") as f:
        f.write(data)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


def read_response_head(sock):
    """Reads up to the end of a response's headers; returns (status, headers
    with lower-case names, the body bytes read past them)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("connection closed before the headers: %r" % data)
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, value = line.split(":", 1)
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers, rest


def closed_within(sock, seconds):
    """True when the peer closes `sock` within `seconds` (whatever it sends
    first is read and dropped)."""
    sock.settimeout(0.2)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if sock.recv(65536) == b"":
                return True
        except socket.timeout:
            continue
        except (ConnectionResetError, BrokenPipeError):
            return True
    return False
