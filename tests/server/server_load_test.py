#!/usr/bin/env python3
"""quorvel-server under many connections and misbehaving clients: slow and
idle connections held while fresh requests are answered, the header time
limit, the idle limit, the connection cap, and stopping with many
connections open.

Usage: server_load_test.py PATH_TO_QUORVEL_SERVER
The counts are small enough for a loaded CI machine; bench/server_bench.py
measures the same at scale.
"""
import os
import resource
import selectors
import sys
import time
import unittest

from server_case import PATIENCE, ServerCase, closed_within, digest, read_response_head, write

MIB = 1 << 20

SLOW = 200
IDLE = 500

def raise_open_file_limit(wanted):
    """Raises this process's open-file limit (the server inherits it); false
    when the hard limit does not allow `wanted`."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < wanted:
        return False
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted if hard == resource.RLIM_INFINITY else hard, hard))
    return True


class LoadTest(ServerCase):
    def setUp(self):
        super().setUp()
        self.small = b"small file"
        write(os.path.join(self.pub, "small.jar"), self.small)

    def kept(self, server, count, request=b"GET /download?file=small.jar HTTP/1.1\r\nHost: t\r\n\r\n", status=200):
        """`count` connections that have each had one answer (of `status`)
        and stay open."""
        socks = []
        for _ in range(count):
            s = server.connect()
            s.sendall(request)
            socks.append(s)
            self.sockets.append(s)
        for s in socks:
            got, headers, body = read_response_head(s)
            self.assertEqual(got, status)
            while len(body) < int(headers.get("content-length", 0)):
                body += s.recv(4096)
        return socks

    def slow_downloads(self, server, count, name):
        """`count` downloads of `name` started and then not read, so that each
        holds its connection while its bytes wait."""
        socks = []
        for _ in range(count):
            s = server.connect(rcvbuf=32 * 1024)
            s.sendall(b"GET /download?file=%s HTTP/1.1\r\nHost: t\r\n\r\n" % name.encode())
            socks.append(s)
            self.sockets.append(s)
        return socks

    def probe(self, server):
        """Seconds for a fresh connection to get the list and a small file."""
        start = time.monotonic()
        status, _, _ = server.get("/list")
        self.assertEqual(status, 200)
        self.assertEqual(server.get("/download?file=small.jar")[::2], (200, self.small))
        return time.monotonic() - start

    def test_list_answers_quickly_while_many_slow_and_idle_connections_are_held(self):
        if not raise_open_file_limit(4 * (SLOW + IDLE) + 200):
            self.skipTest("the open-file limit is too low for %d connections" % (SLOW + IDLE))
        big = os.urandom(2 * MIB)
        write(os.path.join(self.pub, "big.jar"), big)
        server = self.start(listed=True)
        rss_before = server.rss_kib()
        self.kept(server, IDLE)
        slow = self.slow_downloads(server, SLOW, "big.jar")
        time.sleep(0.5)  # every download under way and stalled
        probes = [self.probe(server) for _ in range(10)]
        rss_held = server.rss_kib()
        print("%d slow + %d idle: worst probe %.3f s; resident %d -> %d KiB" %
              (SLOW, IDLE, max(probes), rss_before, rss_held), file=sys.stderr)
        # Each probe was answered within the sockets' PATIENCE: a server that
        # makes fresh requests wait behind held connections answers them not
        # at all. How fast is for bench/server_bench.py (many) to show, beside
        # nginx: a shared machine's load says nothing about the server.

        # Every held download still arrives whole.
        selector = selectors.DefaultSelector()
        bodies = {}
        for s in slow:
            s.setblocking(False)
            selector.register(s, selectors.EVENT_READ)
            bodies[s] = bytearray()
        deadline = time.monotonic() + 60
        wanted = None
        while selector.get_map() and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=1):
                s = key.fileobj
                chunk = s.recv(1 << 20)
                bodies[s] += chunk
                head, sep, rest = bytes(bodies[s]).partition(b"\r\n\r\n")
                if sep and wanted is None:
                    wanted = len(head) + 4 + len(big)
                if not chunk or (wanted is not None and len(bodies[s]) >= wanted):
                    selector.unregister(s)
        selector.close()
        for s, data in bodies.items():
            head, _, body = bytes(data).partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head[:40])
            self.assertEqual(digest(body), digest(big))
        self.stop(server)

    def test_header_and_idle_limits(self):
        server = self.start("--header-timeout", "1", "--idle-timeout", "2", listed=True)
        # A client that sends its headers a byte at a time.
        trickle = server.connect()
        self.sockets.append(trickle)
        trickle.sendall(b"GET /list HTTP/1.1\r\n")
        # One that sends a request on a kept connection the same way.
        kept = self.kept(server, 1)[0]
        # One that sends nothing after connecting.
        silent = server.connect()
        self.sockets.append(silent)
        # One that asks and then stays idle.
        idle = self.kept(server, 1)[0]
        # One that sends a header line that never ends.
        endless = server.connect()
        self.sockets.append(endless)
        endless.sendall(b"GET /list HTTP/1.1\r\nX-Long: " + b"a" * 200000)
        status, _, _ = read_response_head(endless)
        self.assertEqual(status, 431)
        self.assertTrue(closed_within(endless, 5))

        start = time.monotonic()
        closed = {}
        pending = {"trickle": trickle, "kept": kept, "silent": silent, "idle": idle}
        kept.sendall(b"G")
        while pending and time.monotonic() - start < 10:
            for name, s in list(pending.items()):
                if name in ("trickle", "kept"):
                    try:
                        s.sendall(b"X")
                    except OSError:
                        pass
                if closed_within(s, 0.05):
                    closed[name] = time.monotonic() - start
                    del pending[name]
            # Fresh requests go on meanwhile.
            self.assertEqual(server.get("/list")[0], 200)
            time.sleep(0.2)
        print("closed after: %s" % ", ".join("%s %.1f s" % item for item in sorted(closed.items())), file=sys.stderr)
        self.assertEqual(pending, {})
        # Header limit 1 s; a kept connection has the idle limit (2 s) more.
        self.assertGreater(closed["trickle"], 0.8)
        self.assertGreater(closed["silent"], 0.8)
        self.assertGreater(closed["kept"], 2.5)
        self.assertGreater(closed["idle"], 1.8)
        _, log = self.stop(server)
        self.assertIn("未在时限内发来请求头，已断开", log)

    def test_connection_cap_is_honoured_and_recovered_from(self):
        # Not waiting for the list: its probes' connections would still be
        # counted until the server notices them closed, so the twentieth
        # held connection could be refused. A target that is no route needs
        # no list.
        nothing = b"GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n"
        server = self.start("--max-connections", "20")
        held = self.kept(server, 20, nothing, 404)
        # Over the cap: closed at once, while those held are still answered.
        for _ in range(3):
            extra = server.connect()
            self.sockets.append(extra)
            self.assertTrue(closed_within(extra, 2), "a connection over the cap was kept")
        held[0].sendall(nothing)
        self.assertEqual(read_response_head(held[0])[0], 404)
        # Room again once some close. The server notices each closure on its
        # own time, so ask until five at once are all answered.
        for s in held[10:]:
            s.close()
        deadline = time.monotonic() + PATIENCE
        while True:
            opened = len(self.sockets)
            try:
                self.kept(server, 5, nothing, 404)
                break
            except (OSError, AssertionError):
                # Those of this try that were let in would hold places.
                for s in self.sockets[opened:]:
                    s.close()
                del self.sockets[opened:]
            self.assertLess(time.monotonic(), deadline, "no connections accepted after others closed")
            time.sleep(0.1)
        _, log = self.stop(server)
        self.assertIn("连接数已达上限 20", log)

    def test_stops_promptly_with_many_connections_open(self):
        if not raise_open_file_limit(4 * (SLOW + IDLE) + 200):
            self.skipTest("the open-file limit is too low for %d connections" % (SLOW + IDLE))
        write(os.path.join(self.pub, "big.jar"), os.urandom(2 * MIB))
        server = self.start(listed=True)
        self.kept(server, IDLE)
        self.slow_downloads(server, SLOW, "big.jar")
        half_sent = server.connect()
        self.sockets.append(half_sent)
        half_sent.sendall(b"GET /list HTTP/1.1\r\n")
        time.sleep(0.5)
        took, log = self.stop(server)
        print("stopped in %.2f s with %d connections open" % (took, SLOW + IDLE + 1), file=sys.stderr)
        self.assertLess(took, 5)
        self.assertIn("已停止", log)


if __name__ == "__main__":
    ServerCase.binary = sys.argv.pop(1)
    unittest.main()
