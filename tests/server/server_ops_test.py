#!/usr/bin/env python3
"""Tests of the built quorvel-server as its operators see it: readiness
through a notify socket of the test's own, the access log read by goaccess
and a strict pattern (and reopened after a rename), the event log when
standard error is a pipe that nobody reads and when many connections are
dropped at once, and the metrics read by promtool, their listener held by
slow connections.

Usage: server_ops_test.py PATH_TO_QUORVEL_SERVER VERSION
"""
import calendar
import errno
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from server_case import COMBINED, EVENT, PATIENCE, ServerCase, closed_within, digest, write

VERSION = None


class NotifySocket:
    """A datagram socket standing in for systemd's notify socket."""

    def __init__(self, name):
        self.name = name
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0" + name[1:] if name.startswith("@") else name)

    def receive(self, seconds=PATIENCE):
        """The next message, as a dict of its assignments; None on time out."""
        self.sock.settimeout(seconds)
        try:
            data = self.sock.recv(4096).decode()
        except socket.timeout:
            return None
        return dict(line.split("=", 1) for line in data.split("\n") if line)

    def close(self):
        self.sock.close()


class ReadinessTest(ServerCase):
    def notify_socket(self, name):
        s = NotifySocket(name)
        self.addCleanup(s.close)
        return s

    def test_ready_only_once_the_list_answers_and_stopping_on_sigterm(self):
        # A file large enough that its first digest takes a moment.
        big = os.path.join(self.pub, "big.jar")
        with open(big, "wb") as f:
            f.truncate(160 << 20)
        write(os.path.join(self.pub, "a.jar"), b"a")
        notify = self.notify_socket(os.path.join(self.root, "notify"))
        server = self.start(env=dict(os.environ, NOTIFY_SOCKET=notify.name))

        # Meanwhile a poller asks for the list, noting when each ask began.
        asked = []
        done = threading.Event()

        def poll():
            while not done.is_set():
                began = time.monotonic()
                asked.append((began, server.request("HEAD", "/list")[0]))
                time.sleep(0.005)

        poller = threading.Thread(target=poll)
        poller.start()
        try:
            first = notify.receive()
            self.assertEqual(first, {"STATUS": "正在计算文件的哈希值"})
            ready = notify.receive()
            ready_at = time.monotonic()
            self.assertEqual(server.get("/list")[0], 200)
        finally:
            done.set()
            poller.join()
        self.assertEqual(ready, {"READY": "1", "STATUS": "已发布 2 个文件，0 个停用版本"})
        late = [status for began, status in asked if began > ready_at and status != 200]
        self.assertEqual(late, [])
        waited = [status for began, status in asked if status == 503]
        print("%d answers of 503 before READY=1" % len(waited), file=sys.stderr)

        # A change: its status, no second READY=1.
        write(os.path.join(self.pub, "b.jar"), b"b")
        self.assertEqual(notify.receive(), {"STATUS": "已发布 3 个文件，0 个停用版本"})

        server.proc.send_signal(signal.SIGTERM)
        self.assertEqual(notify.receive(), {"STOPPING": "1", "STATUS": "正在停止"})
        self.stop(server)

    def test_abstract_socket_name(self):
        name = "@quorvel-notify-test-%d" % os.getpid()
        notify = self.notify_socket(name)
        server = self.start(env=dict(os.environ, NOTIFY_SOCKET=name))
        self.assertEqual(notify.receive(), {"STATUS": "正在计算文件的哈希值"})
        self.assertEqual(notify.receive(), {"READY": "1", "STATUS": "已发布 0 个文件，0 个停用版本"})
        self.stop(server)


def raw_request(port, data, close_after=None):
    """Sends `data` as it stands; reads the answer to its end, or closes
    after `close_after` seconds."""
    with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) as s:
        s.sendall(data)
        if close_after is not None:
            time.sleep(close_after)
            return
        try:
            while s.recv(65536):
                pass
        except ConnectionResetError:
            pass


def tool(name, package):
    """The path of an operators' tool; an error, not a skip, when it is
    missing: scripts/install-deps.sh installs it."""
    found = shutil.which(name)
    if not found:
        raise RuntimeError("%s not found: scripts/install-deps.sh installs %s" % (name, package))
    return found


def goaccess_summary(path):
    """goaccess's own count of the lines of `path` in the COMBINED format."""
    with tempfile.TemporaryDirectory() as d:
        report = os.path.join(d, "report.json")
        invalid = os.path.join(d, "invalid.txt")
        r = subprocess.run([tool("goaccess", "goaccess"), path, "--log-format=COMBINED", "--no-global-config",
                            "-o", report, "--invalid-requests=" + invalid],
                           capture_output=True, timeout=60)
        if r.returncode != 0:
            raise AssertionError("goaccess failed: %s" % r.stderr.decode())
        with open(report) as f:
            general = json.load(f)["general"]
        with open(invalid, "rb") as f:
            return general, f.read()


class AccessLogTest(ServerCase):
    def lines(self, path):
        with open(path, "rb") as f:
            return f.read().decode("ascii").splitlines()

    def test_ordinary_and_hostile_requests_parse_as_combined(self):
        write(os.path.join(self.pub, "a.jar"), b"0123456789")
        log = os.path.join(self.root, "access.log")
        server = self.start("--access-log", log, "--header-timeout", "1")
        server.wait_for_log("已发布列表")
        p = server.port
        ua = b"Mozilla/5.0 (X11) \"quoted\" back\\slash \x01\xe6\xa8\xa1"
        sent = [
            # (raw request or None for http.client, close after, the request field and status logged)
            (b"GET /list HTTP/1.1\r\nHost: t\r\nReferer: http://x/\"r\"\r\nUser-Agent: " + ua +
             b"\r\nConnection: close\r\n\r\n", None, "GET /list HTTP/1.1", "200"),
            (b"HEAD /download?file=a.jar HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", None,
             "HEAD /download?file=a.jar HTTP/1.1", "200"),
            (b"GET /download?file=a.jar HTTP/1.1\r\nHost: t\r\nRange: bytes=2-4\r\nConnection: close\r\n\r\n", None,
             "GET /download?file=a.jar HTTP/1.1", "206"),
            (b'GET /a"b\\c HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n', None,
             "GET /a\\x22b\\x5Cc HTTP/1.1", "404"),
            (b"GET /\x01\x1f\x7f\x80\xff\xe6\xa8\xa1 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", None,
             "GET /\\x01\\x1F\\x7F\\x80\\xFF\\xE6\\xA8\\xA1 HTTP/1.1", "404"),
            (b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", None,
             "GET /" + "a" * 1992 + "...", "404"),
            (b"GET /list HTTP/1.1\r\nHost: t\r\nX-Big: " + b"b" * 20000 + b"\r\n\r\n", None, "- /list -", "431"),
            (b"GET /partial HTTP/1.1\r\nHost", 0.3, "- /partial -", "400"),
            (b"GET /slow HTTP/1.1\r\nHost: t\r\n", None, "- /slow -", "408"),
            (b"DELETE /list HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", None, "DELETE /list HTTP/1.1", "405"),
        ]
        for data, close_after, _, _ in sent:
            raw_request(p, data, close_after)
        self.stop(server)

        lines = self.lines(log)
        self.assertEqual(len(lines), len(sent), "\n".join(lines))
        fields = sorted((m.group("request"), m.group("status")) for m in map(COMBINED.match, lines) if m)
        self.assertEqual(len(fields), len(lines), "a line is not in the combined format:\n" + "\n".join(lines))
        self.assertEqual(fields, sorted((request, status) for _, _, request, status in sent))
        def line(status, request):
            return next(m for m in map(COMBINED.match, lines) if (m["status"], m["request"]) == (status, request))

        first = line("200", "GET /list HTTP/1.1")
        self.assertEqual(first["addr"], "127.0.0.1")
        self.assertEqual(first["referer"], "http://x/\\x22r\\x22")
        self.assertEqual(first["agent"], "Mozilla/5.0 (X11) \\x22quoted\\x22 back\\x5Cslash \\x01\\xE6\\xA8\\xA1")
        self.assertEqual(line("206", "GET /download?file=a.jar HTTP/1.1")["bytes"], "3")
        self.assertEqual(line("200", "HEAD /download?file=a.jar HTTP/1.1")["bytes"], "0")
        self.assertEqual(line("404", "GET /a\\x22b\\x5Cc HTTP/1.1")["agent"], "-")
        self.assertEqual(line("408", "- /slow -")["bytes"], "0")
        self.assertEqual(line("431", "- /list -")["bytes"], "-")
        for line in lines:
            self.assertLess(len(line), 4096)

        general, invalid = goaccess_summary(log)
        self.assertEqual(invalid, b"")
        self.assertEqual((general["total_requests"], general["valid_requests"], general["failed_requests"]),
                         (len(sent), len(sent), 0), general)

    def test_sigusr1_after_a_rename_starts_a_new_file_and_loses_no_line(self):
        log = os.path.join(self.root, "access.log")
        server = self.start("--access-log", log)
        server.wait_for_log("已发布列表")
        answered = 0
        stop = threading.Event()

        def ask():
            # One connection, request after request, until told to stop.
            nonlocal answered
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=PATIENCE)
            while not stop.is_set():
                conn.request("GET", "/list")
                conn.getresponse().read()
                answered += 1
            conn.close()

        asker = threading.Thread(target=ask)
        asker.start()

        def wait_for_answers(count):
            deadline = time.monotonic() + PATIENCE
            while answered < count:
                self.assertTrue(asker.is_alive(), "the requests stopped after %d answers" % answered)
                self.assertLess(time.monotonic(), deadline, "only %d answers in %d s" % (answered, PATIENCE))
                time.sleep(0.01)

        try:
            wait_for_answers(50)
            # As logrotate does: rename, then the signal; requests go on.
            os.rename(log, log + ".1")
            server.proc.send_signal(signal.SIGUSR1)
            # Told once the new file is the one written: lines of requests
            # answered while it was being opened may still go to the old one.
            server.wait_for_log("已重新打开访问日志 " + log)
            wait_for_answers(answered + 50)
        finally:
            stop.set()
            asker.join()
        _, events = self.stop(server)
        old, new = self.lines(log + ".1"), self.lines(log)
        self.assertEqual(len(old) + len(new), answered)
        self.assertGreaterEqual(len(new), 50)
        self.assertGreaterEqual(len(old), 50)
        for line in old + new:
            self.assertRegex(line, COMBINED)
        self.assertIn("已重新打开访问日志 " + log, events)
        # The event lines stay on standard error, without a request among them.
        self.assertNotIn('"GET ', events)
        self.assertTrue(all(EVENT.match(line) for line in events.splitlines()), events)

    def test_off_writes_no_request_line(self):
        server = self.start("--access-log", "off", listed=True)
        server.get("/list")
        _, events = self.stop(server)
        self.assertNotIn("/list", events)
        self.assertIn("已发布列表", events)


def metric_values(text):
    """{'name{labels}': value} of an exposition page."""
    values = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            values[key] = float(value)
    return values


class MetricsTest(ServerCase):
    def scrape(self, server):
        conn = http.client.HTTPConnection("127.0.0.1", server.metrics_port, timeout=PATIENCE)
        try:
            conn.request("GET", "/metrics")
            res = conn.getresponse()
            body = res.read().decode()
            self.assertEqual(res.status, 200)
            self.assertEqual(res.getheader("Content-Type"), "text/plain; version=0.0.4; charset=utf-8")
        finally:
            conn.close()
        r = subprocess.run([tool("promtool", "prometheus"), "check", "metrics"], input=body.encode(),
                           capture_output=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, b""), body)
        return metric_values(body)

    def scrape_until(self, server, holds):
        """Scrapes until `holds(values)` is true: a count moves once the
        request it counts has ended, which may be just after its answer."""
        deadline = time.monotonic() + PATIENCE
        while True:
            values = self.scrape(server)
            if holds(values):
                return values
            self.assertLess(time.monotonic(), deadline, values)
            time.sleep(0.05)

    def test_a_signed_list_shows_when_it_was_signed_and_until_when(self):
        key = os.path.join(self.root, "key.pem")
        subprocess.run([self.binary, "keygen", key], capture_output=True, check=True, timeout=PATIENCE)
        write(os.path.join(self.pub, "a.jar"), b"a")
        server = self.start("--signing-key", key, "--metrics-listen", "127.0.0.1:0", listed=True)
        doc = json.loads(server.get("/list")[2])
        values = self.scrape(server)

        def seconds(text):
            return calendar.timegm(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ"))

        self.assertEqual(values["quorvel_list_signature_issued_timestamp_seconds"], seconds(doc["issued"]))
        self.assertEqual(values["quorvel_list_signature_expiry_timestamp_seconds"], seconds(doc["expires"]))

    def test_counts_move_and_promtool_accepts_the_page(self):
        write(os.path.join(self.pub, "a.jar"), b"x" * 1000)
        write(os.path.join(self.pub, "bad\\name.jar"), b"left out")
        server = self.start("--metrics-listen", "127.0.0.1:0", listed=True)
        # Once the connections that waited for the list are closed, their
        # requests are counted.
        before = self.scrape_until(server, lambda v: v["quorvel_http_open_connections"] == 0)
        self.assertEqual(before['quorvel_build_info{version="%s"}' % VERSION], 1)
        self.assertEqual(before["quorvel_published_files"], 1)
        self.assertEqual(before["quorvel_published_bytes"], 1000)
        self.assertEqual(before["quorvel_files_left_out"], 1)
        self.assertGreaterEqual(before["quorvel_list_builds_total"], 1)
        self.assertGreaterEqual(before["quorvel_digested_bytes_total"], 1000)
        self.assertAlmostEqual(before["quorvel_list_last_build_timestamp_seconds"], time.time(), delta=60)
        self.assertAlmostEqual(before["process_start_time_seconds"], time.time(), delta=60)
        self.assertGreater(before["process_resident_memory_bytes"], 1 << 20)
        self.assertGreater(before["process_open_fds"], 3)
        self.assertNotIn("quorvel_list_signature_expiry_timestamp_seconds", before)  # no key, no signature

        _, _, listed = server.get("/list")
        for _ in range(2):
            server.get("/list")
        self.assertEqual(server.get("/download?file=a.jar")[0], 200)
        # Nothing at /metrics on the players' port.
        self.assertEqual(server.get("/metrics")[0], 404)
        idle = server.connect()
        self.sockets.append(idle)
        idle.sendall(b"GET /list HTTP/1.1\r\nHost: t\r\n\r\n")
        idle.recv(65536)

        list_ok = 'quorvel_http_requests_total{route="list",code="200"}'
        after = self.scrape_until(server, lambda v: v.get(list_ok, 0) - before.get(list_ok, 0) >= 4)

        def moved(key):
            return after.get(key, 0) - before.get(key, 0)

        self.assertEqual(moved('quorvel_http_requests_total{route="list",code="200"}'), 4)
        self.assertEqual(moved('quorvel_http_response_bytes_total{route="list"}'), 4 * len(listed))
        self.assertEqual(moved('quorvel_http_requests_total{route="download",code="200"}'), 1)
        self.assertEqual(moved('quorvel_http_response_bytes_total{route="download"}'), 1000)
        self.assertEqual(moved('quorvel_http_requests_total{route="other",code="404"}'), 1)
        self.assertGreaterEqual(after["quorvel_http_open_connections"], 1)

        # The list follows the folder.
        write(os.path.join(self.pub, "b.jar"), b"y" * 24)
        server.wait_for_list({"mods": sorted([{"name": "a.jar", "hash": digest(b"x" * 1000), "size": 1000},
                                              {"name": "b.jar", "hash": digest(b"y" * 24), "size": 24}],
                                             key=lambda m: m["name"]), "delete": {}})
        later = self.scrape_until(server, lambda v: v["quorvel_published_files"] == 2)
        self.assertEqual(later["quorvel_published_bytes"], 1024)
        self.assertEqual(later["quorvel_list_builds_total"], after["quorvel_list_builds_total"] + 1)

        # The metrics listener has /metrics and nothing else.
        conn = http.client.HTTPConnection("127.0.0.1", server.metrics_port, timeout=PATIENCE)
        conn.request("GET", "/list")
        self.assertEqual(conn.getresponse().status, 404)
        conn.close()
        self.stop(server)

    def test_time_limits_and_the_cap_are_counted(self):
        # Times long enough that a loaded machine still sets up both
        # connections and the refusal before the first limit is reached.
        server = self.start("--metrics-listen", "127.0.0.1:0", "--header-timeout", "4", "--idle-timeout", "5",
                            "--max-connections", "2", listed=True)
        # The connections that waited for the list are gone first: the server
        # notices each closure in its own time.
        self.scrape_until(server, lambda v: v["quorvel_http_open_connections"] == 0)
        # One that never ends its headers; one that asks once and stays silent.
        trickle = server.connect()
        self.sockets.append(trickle)
        trickle.sendall(b"GET /list HTTP/1.1\r\n")
        kept = server.connect()
        self.sockets.append(kept)
        kept.sendall(b"GET /list HTTP/1.1\r\nHost: t\r\n\r\n")
        kept.recv(65536)
        self.scrape_until(server, lambda v: v["quorvel_http_open_connections"] == 2)
        # At the cap: one more is refused.
        extra = server.connect()
        self.sockets.append(extra)
        self.scrape_until(server, lambda v: v["quorvel_http_refused_connections_total"] == 1)
        page = self.scrape_until(server, lambda v: v["quorvel_http_open_connections"] == 0)
        self.assertEqual(page['quorvel_http_timeouts_total{limit="header"}'], 1)
        self.assertEqual(page['quorvel_http_timeouts_total{limit="idle"}'], 1)
        self.assertEqual(page['quorvel_http_requests_total{route="list",code="408"}'], 1)
        self.stop(server)


    def test_slow_connections_keep_the_monitoring_out_no_longer_than_their_header_time(self):
        # 32 connections to the metrics listener that send a request a byte
        # at a time: never idle, never done. A scrape is answered all the
        # same, while they are held.
        server = self.start("--metrics-listen", "127.0.0.1:0", listed=True)
        slow = []
        for _ in range(32):
            s = socket.create_connection(("127.0.0.1", server.metrics_port), timeout=PATIENCE)
            s.sendall(b"GET /metrics HTTP/1.1\r\nX-Slow: ")
            slow.append(s)
        self.sockets.extend(slow)
        stop = threading.Event()

        def trickle(sockets):
            while not stop.wait(0.5):
                for s in sockets:
                    try:
                        s.send(b"a")
                    except OSError:
                        pass
        trickler = threading.Thread(target=trickle, args=(slow,))
        trickler.start()
        try:
            values = self.scrape(server)
            self.assertEqual(values["quorvel_published_files"], 0)
            # Made room by ending one of them; the others are still open.
            still_open = 0
            for s in slow:
                s.setblocking(False)
                try:
                    still_open += s.recv(1) != b""
                except BlockingIOError:
                    still_open += 1
                except ConnectionResetError:
                    pass
            self.assertEqual(still_open, 31)
        finally:
            stop.set()
            trickler.join()
        _, log = self.stop(server)
        self.assertIn("指标端口：连接数已达上限 32，为新连接断开了 1 个等待请求头最久的连接", log)

        # And the players' header time holds there: one that trickles is
        # dropped, and told about.
        server = self.start("--metrics-listen", "127.0.0.1:0", "--header-timeout", "1", listed=True)
        s = socket.create_connection(("127.0.0.1", server.metrics_port), timeout=PATIENCE)
        self.sockets.append(s)
        s.sendall(b"GET /metrics HTTP/1.1\r\nX-Slow: ")
        stop.clear()
        trickler = threading.Thread(target=trickle, args=([s],))
        trickler.start()
        try:
            self.assertTrue(closed_within(s, PATIENCE), "kept past the header time")
        finally:
            stop.set()
            trickler.join()
        _, log = self.stop(server)
        self.assertIn("指标端口：1 个连接未在时限内发来请求头，已断开", log)


class EventLogTest(ServerCase):
    def test_standard_error_that_nobody_reads_holds_up_neither_requests_nor_the_stop(self):
        # Standard error is a pipe that nobody reads, and every request adds
        # a line to it (the access log goes there by default).
        write(os.path.join(self.pub, "a.jar"), b"a")
        proc = subprocess.Popen([self.binary, "--listen", "127.0.0.1:0", "--settle-seconds", "0", self.pub],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        port = int(re.search(r"正在监听 \S+:(\d+)", proc.stdout.readline().decode()).group(1))
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=PATIENCE)
        deadline = time.monotonic() + PATIENCE
        while True:
            conn.request("HEAD", "/list")
            res = conn.getresponse()
            res.read()
            if res.status == 200:
                break
            self.assertLess(time.monotonic(), deadline, "no list")
            time.sleep(0.02)
        # Far more lines than the pipe holds: every request is still answered.
        for _ in range(5000):
            conn.request("GET", "/download?file=a.jar")
            res = conn.getresponse()
            self.assertEqual((res.status, res.read()), (200, b"a"))
        conn.close()
        with open("/proc/%d/status" % proc.pid) as f:
            resident = next(line.split()[1] for line in f if line.startswith("VmRSS:"))
        start = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        try:
            code = proc.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            self.fail("quorvel-server did not stop with standard error full")
        print("stopped in %.2f s with standard error full; resident before %s KiB"
              % (time.monotonic() - start, resident), file=sys.stderr)
        self.assertEqual(code, 0)
        proc.stdout.close()
        proc.stderr.close()

    def test_connections_dropped_for_their_headers_are_told_as_a_count(self):
        server = self.start("--header-timeout", "1", "--metrics-listen", "127.0.0.1:0", listed=True)
        # 200 sockets that never send a byte.
        idle = [server.connect() for _ in range(200)]
        self.sockets.extend(idle)
        for s in idle:
            self.assertTrue(closed_within(s, PATIENCE), "a connection without headers was kept")
        conn = http.client.HTTPConnection("127.0.0.1", server.metrics_port, timeout=PATIENCE)
        conn.request("GET", "/metrics")
        page = conn.getresponse().read().decode()
        conn.close()
        self.assertIn('quorvel_http_timeouts_total{limit="header"} 200\n', page)
        _, log = self.stop(server)
        # The first line at once, any later ones a minute apart at the
        # soonest: this short test has one, or two when the drops fell into
        # two sweeps (the second told at the stop).
        counts = [int(n) for n in re.findall(r"(\d+) 个连接未在时限内发来请求头，已断开（最后一个来自 127\.0\.0\.1:\d+）", log)]
        self.assertIn(len(counts), (1, 2), log)
        self.assertEqual(sum(counts), 200, log)
        self.assertEqual(log.count("未在时限内发来请求头"), len(counts), log)


class VersionTest(unittest.TestCase):
    def test_version_is_the_projects(self):
        r = subprocess.run([ServerCase.binary, "--version"], capture_output=True, timeout=PATIENCE)
        self.assertEqual((r.returncode, r.stdout), (0, ("quorvel-server %s\n" % VERSION).encode()))


if __name__ == "__main__":
    ServerCase.binary = sys.argv.pop(1)
    VERSION = sys.argv.pop(1)
    unittest.main()
