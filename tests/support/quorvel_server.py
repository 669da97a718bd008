"""A built quorvel-server as a child process, for the tests of tests/server
and the end-to-end scenarios of tests/e2e (the Windows client's too: the
publisher is always a Linux build's).

Each server listens on 127.0.0.1 on a port the system chooses, found through
its ready line, and is stopped with a signal (or killed) when its test is
done. Found by a path insert by the modules that use it. Python standard
library only.
"""
import http.client
import json
import os
import queue
import re
import signal
import socket
import subprocess
import threading
import time

READY = re.compile(r"正在监听 (\S+):(\d+)")
METRICS = re.compile(r"指标地址 http://(\S+):(\d+)/metrics")

# No wait for a server is longer than this; one that needs more is broken.
PATIENCE = 20


def built_binary(variable):
    """The path of a program of this build that CTest names in `variable`."""
    path = os.environ.get(variable)
    if not path:
        # An error, not a skip: a scenario that never ran must not pass.
        raise RuntimeError(f"{variable} is not set (CTest sets it)")
    return path


def server_binary():
    """The quorvel-server CTest names for the end-to-end scenarios."""
    return built_binary("QUORVEL_SERVER_BIN")


class QuorvelServer:
    """One quorvel-server with `args` (options, then the folder) after
    --listen 127.0.0.1:0. `binary` defaults to QUORVEL_SERVER_BIN; its
    standard error goes to the file `log_path` (or nowhere), and `env` is its
    environment. With `listed`, the server is waited for until its first list
    is published."""

    def __init__(self, *args, binary=None, log_path=None, env=None, listed=False):
        self.log_path = log_path
        log = open(log_path, "wb") if log_path else subprocess.DEVNULL
        try:
            self.proc = subprocess.Popen([binary or server_binary(), "--listen", "127.0.0.1:0", *args],
                                         stdout=subprocess.PIPE, stderr=log, env=env)
        finally:
            if log_path:
                log.close()
        self.port = int(self._line(READY).group(2))
        self.url = "http://127.0.0.1:%d" % self.port
        # With a metrics listener, its address comes on the next line.
        self.metrics_port = int(self._line(METRICS).group(2)) if "--metrics-listen" in args else None
        if listed:
            try:
                self.wait_until_listed()
            except AssertionError:
                self.kill()
                raise

    def _line(self, pattern):
        lines = queue.Queue()
        threading.Thread(target=lambda: lines.put(self.proc.stdout.readline()), daemon=True).start()
        try:
            line = lines.get(timeout=PATIENCE).decode()
        except queue.Empty:
            self.kill()
            raise AssertionError("no line %r from quorvel-server" % pattern.pattern)
        m = pattern.search(line)
        if not m:
            self.kill()
            raise AssertionError("unexpected line from quorvel-server: %r" % line)
        return m

    def request(self, method, target, headers=None):
        """(status, headers with lower-case names, body) of one request on a
        fresh connection."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=PATIENCE)
        try:
            conn.request(method, target, headers=headers or {})
            res = conn.getresponse()
            return res.status, {k.lower(): v for k, v in res.getheaders()}, res.read()
        finally:
            conn.close()

    def get(self, target, headers=None):
        return self.request("GET", target, headers)

    def wait_until_listed(self):
        """Waits until the first list is published (503 until then) and
        returns the status of /list; HEAD, so that the log's GET lines are the
        test's own."""
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            status = self.request("HEAD", "/list")[0]
            if status != 503:
                return status
            time.sleep(0.02)
        raise AssertionError("quorvel-server did not publish its list in %d s" % PATIENCE)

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
        """Stops the server with `sig` (again: nothing more to do) and returns
        its exit status, the seconds it took and its log ("" without one). One
        that does not stop in time is killed, and that is a failure."""
        start = time.monotonic()
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            code = self.proc.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("quorvel-server did not stop in %d s; its log:\n%s"
                                 % (PATIENCE, self.log_text() if self.log_path else ""))
        took = time.monotonic() - start
        self.proc.stdout.close()
        return code, took, self.log_text() if self.log_path else ""

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
