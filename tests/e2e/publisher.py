"""A quorvel-server child for the end-to-end scenarios: the Linux build's
publisher (QUORVEL_SERVER_BIN, also for the Windows client's scenarios) on
127.0.0.1, port chosen by the system, found through its ready line and
waited for until its first list is published. Python standard library only.
"""

import http.client
import os
import queue
import re
import subprocess
import threading
import time

READY = re.compile(r"正在监听 \S+:(\d+)")

# No wait for the publisher is longer than this; one that needs more is broken.
PATIENCE = 20


def server_binary():
    binary = os.environ.get("QUORVEL_SERVER_BIN")
    if not binary:
        raise RuntimeError("QUORVEL_SERVER_BIN is not set (CTest sets it)")
    return binary


class Publisher:
    """One quorvel-server with `args` (options, then the folder); with
    `log_path`, its request log goes to that file. `binary` defaults to
    QUORVEL_SERVER_BIN."""

    def __init__(self, *args, log_path=None, binary=None):
        self.log_path = log_path
        log = open(log_path, "wb") if log_path else subprocess.DEVNULL
        try:
            self.proc = subprocess.Popen([binary or server_binary(), "--listen", "127.0.0.1:0", *args],
                                         stdout=subprocess.PIPE, stderr=log)
        finally:
            if log_path:
                log.close()
        lines = queue.Queue()
        threading.Thread(target=lambda: lines.put(self.proc.stdout.readline()), daemon=True).start()
        try:
            line = lines.get(timeout=PATIENCE).decode()
        except queue.Empty:
            self.stop()
            raise AssertionError("quorvel-server gave no ready line")
        match = READY.search(line)
        if not match:
            self.stop()
            raise AssertionError(f"unexpected ready line {line!r}")
        self.port = int(match.group(1))
        self.url = f"http://127.0.0.1:{self.port}"
        self.wait_until_listed()

    def request(self, method, target, headers=None):
        """(status, headers with lower-case names, body) of one request."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=PATIENCE)
        try:
            conn.request(method, target, headers=headers or {})
            res = conn.getresponse()
            return res.status, {k.lower(): v for k, v in res.getheaders()}, res.read()
        finally:
            conn.close()

    def wait_until_listed(self):
        # The list is published once every file is digested; until then 503.
        # HEAD, so that the log's GET lines are the scenario's own.
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            if self.request("HEAD", "/list")[0] != 503:
                return
            time.sleep(0.02)
        self.stop()
        raise AssertionError("quorvel-server did not publish its list")

    def stop(self):
        """Stops the server (its log is then complete)."""
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=PATIENCE)
        self.proc.stdout.close()

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")
