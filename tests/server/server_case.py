"""What the tests beside this file share: a test case with a folder to
publish and the quorvel-server children it started (tests/support's
quorvel_server), the access log's and event log's line forms, and small
helpers for files and raw connections. Python standard library only.
"""
import hashlib
import os
import re
import signal
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from quorvel_server import PATIENCE, QuorvelServer  # noqa: E402,F401 (PATIENCE: for the tests)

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
        self.started = 0  # numbers each server's log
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
        args = []
        if settle is not None:
            args += ["--settle-seconds", str(settle)]
        self.started += 1
        log_path = os.path.join(self.root, "server-%d.log" % self.started)
        s = QuorvelServer(*args, *extra, self.pub, binary=self.binary, log_path=log_path, env=env)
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
