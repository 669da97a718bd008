#!/usr/bin/env python3
"""Tests of the built quorvel-server answering real requests on 127.0.0.1.

Usage: server_http_test.py PATH_TO_QUORVEL_SERVER
Each server is started on port 0, found through its ready line, and stopped
with a signal at the end of its test.
"""
import gzip
import hashlib
import http.client
import json
import os
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

SERVER = None
READY = re.compile(r"正在监听 (\S+):(\d+)")


class Server:
    """One quorvel-server child process."""

    def __init__(self, args, workdir):
        self.log_path = os.path.join(workdir, "server-%d.log" % id(self))
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([SERVER] + args, stdout=subprocess.PIPE, stderr=self.log)
        lines = queue.Queue()
        threading.Thread(target=lambda: lines.put(self.proc.stdout.readline()), daemon=True).start()
        try:
            line = lines.get(timeout=20).decode()
        except queue.Empty:
            self.proc.kill()
            raise AssertionError("no ready line from quorvel-server")
        m = READY.search(line)
        if not m:
            self.proc.kill()
            raise AssertionError("unexpected ready line: %r" % line)
        self.port = int(m.group(2))

    def get(self, target, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        try:
            conn.request("GET", target, headers=headers or {})
            res = conn.getresponse()
            return res.status, dict((k.lower(), v) for k, v in res.getheaders()), res.read()
        finally:
            conn.close()

    def stop(self, sig=signal.SIGTERM):
        """Stops the server and returns its exit status and log."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            code = self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            code = "did not stop"
        self.proc.stdout.close()
        self.log.close()
        with open(self.log_path, "rb") as f:
            return code, f.read().decode("utf-8", "replace")


def digest(data):
    return hashlib.sha256(data).hexdigest()


def write(path, data, mtime=None):
    with open(path, "wb") as f:
        f.write(data)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


class ServerTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        self.pub = os.path.join(self.root, "pub")
        self.old = os.path.join(self.root, "old")
        self.outside = os.path.join(self.root, "outside")
        for d in (self.pub, self.old, self.outside):
            os.mkdir(d)
        self.secret = b"SECRET-OUTSIDE-THE-PUBLISHED-FOLDER"
        write(os.path.join(self.outside, "secret.jar"), self.secret)
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.stop(signal.SIGKILL) if s.proc.poll() is None else None
        self.tmp.cleanup()

    def start(self, *extra):
        s = Server(["--listen", "127.0.0.1:0"] + list(extra) + [self.pub], self.root)
        self.servers.append(s)
        return s

    def stop(self, server, sig=signal.SIGTERM):
        self.servers.remove(server)
        code, log = server.stop(sig)
        self.assertEqual(code, 0, log)
        return log

    def expected_list(self, delete=None):
        mods = []
        for name in sorted(os.listdir(self.pub), key=os.fsencode):
            path = os.path.join(self.pub, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    mods.append({"name": name, "hash": digest(f.read())})
        return {"mods": mods, "delete": delete or {}}

    # --- the list --------------------------------------------------------

    def test_list_matches_folder_and_follows_changes(self):
        for name, data in [("b.jar", b"bee"), ("B.jar", b""), ("a.jar", b"a" * 3000000),
                           ("My Mod-1.2.jar", b"mine"), ("a&b+c.jar", b"amp"), ("模组.jar", "模组".encode())]:
            write(os.path.join(self.pub, name), data, mtime=1_600_000_000)
        os.mkdir(os.path.join(self.pub, "sub"))
        write(os.path.join(self.pub, "sub", "inner.jar"), b"inner")
        os.symlink(os.path.join(self.outside, "secret.jar"), os.path.join(self.pub, "link.jar"))
        server = self.start()

        status, headers, body = server.get("/list")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json")
        expected = self.expected_list()
        self.assertEqual([m["name"] for m in expected["mods"]],
                         ["B.jar", "My Mod-1.2.jar", "a&b+c.jar", "a.jar", "b.jar", "模组.jar"])
        # Compact JSON, "mods" before "delete".
        self.assertEqual(body, json.dumps(expected, separators=(",", ":"), ensure_ascii=False).encode())

        # Without a restart: a changed file, a new one, a removed one.
        write(os.path.join(self.pub, "b.jar"), b"bees", mtime=1_600_000_100)
        write(os.path.join(self.pub, "c.jar"), b"sea")
        os.remove(os.path.join(self.pub, "a.jar"))
        status, _, body = server.get("/list")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body), self.expected_list())
        self.stop(server)

    def test_retired_folder_fills_delete(self):
        write(os.path.join(self.pub, "a.jar"), b"new a")
        write(os.path.join(self.old, "a.jar"), b"old a")
        write(os.path.join(self.old, "gone.jar"), b"gone")
        os.mkdir(os.path.join(self.old, "not-a-file"))
        server = self.start("--retired", self.old)
        _, _, body = server.get("/list")
        want = {"a.jar": digest(b"old a"), "gone.jar": digest(b"gone")}
        self.assertEqual(json.loads(body), self.expected_list(delete=want))

        # Retiring a version is moving it into the folder.
        os.rename(os.path.join(self.pub, "a.jar"), os.path.join(self.old, "a2.jar"))
        _, _, body = server.get("/list")
        want["a2.jar"] = digest(b"new a")
        self.assertEqual(json.loads(body), {"mods": [], "delete": want})
        self.stop(server)

    def test_list_is_gzip_encoded_only_when_offered(self):
        for i in range(50):
            write(os.path.join(self.pub, "mod-%02d.jar" % i), b"%d" % i)
        server = self.start()
        _, plain_headers, plain = server.get("/list")
        self.assertNotIn("content-encoding", plain_headers)
        status, headers, body = server.get("/list", {"Accept-Encoding": "gzip"})
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("content-encoding"), "gzip")
        self.assertEqual(int(headers["content-length"]), len(body))
        self.assertLess(len(body), len(plain))
        self.assertEqual(gzip.decompress(body), plain)
        self.stop(server)

    # --- downloads -------------------------------------------------------

    def test_download_serves_plain_names_byte_for_byte(self):
        files = {"My Mod-1.2.jar": ("My+Mod-1.2.jar", os.urandom(3 * 1024 * 1024 + 17)),
                 "a&b+c.jar": ("a%26b%2Bc.jar", b"amp"),
                 "模组.jar": ("%E6%A8%A1%E7%BB%84.jar", os.urandom(1000)),
                 "empty.jar": ("empty.jar", b"")}
        for name, (_, data) in files.items():
            write(os.path.join(self.pub, name), data)
        server = self.start()
        for name, (escaped, data) in files.items():
            status, headers, body = server.get("/download?file=" + escaped)
            self.assertEqual(status, 200, name)
            self.assertEqual(int(headers["content-length"]), len(data), name)
            self.assertEqual(body, data, name)
        log = self.stop(server)
        big = len(files["My Mod-1.2.jar"][1])
        self.assertRegex(log, r'127\.0\.0\.1:\d+ "GET /download\?file=My\+Mod-1\.2\.jar" 200 %d\n' % big)

    def test_download_refuses_anything_but_a_file_directly_inside(self):
        write(os.path.join(self.pub, "a.jar"), b"a")
        os.mkdir(os.path.join(self.pub, "sub"))
        write(os.path.join(self.pub, "sub", "inner.jar"), b"inner")
        os.symlink(os.path.join(self.outside, "secret.jar"), os.path.join(self.pub, "link.jar"))
        os.symlink(self.outside, os.path.join(self.pub, "linkdir"))
        write(os.path.join(self.pub, "back\\slash.jar"), b"bs")
        os.mkfifo(os.path.join(self.pub, "pipe.jar"))
        server = self.start()
        targets = [
            "/download?file=../outside/secret.jar",
            "/download?file=..%2Foutside%2Fsecret.jar",
            "/download?file=%2E%2E%2Foutside%2Fsecret.jar",
            "/download?file=" + "%2F".join(self.outside.split("/")) + "%2Fsecret.jar",
            "/download?file=sub%2Finner.jar",
            "/download?file=sub/inner.jar",
            "/download?file=back%5Cslash.jar",
            "/download?file=back\\slash.jar",
            "/download?file=linkdir%2Fsecret.jar",
            "/download?file=link.jar",
            "/download?file=sub",
            "/download?file=pipe.jar",  # a pipe is not a regular file, nor a reason to wait
            "/download?file=..",
            "/download?file=.",
            "/download?file=",
            "/download",
            "/download?name=a.jar",
            "/download?file=a.jar&file=sub",  # which one?
            "/download?file=missing.jar",
            "/download?file=a.jar%00.txt",
            "/download/a.jar",
        ]
        for target in targets:
            status, _, body = server.get(target)
            self.assertEqual(status, 404, target)
            self.assertNotIn(self.secret, body, target)
        # The served name still works beside them.
        self.assertEqual(server.get("/download?file=a.jar")[:3:2], (200, b"a"))
        self.stop(server)

    def test_other_paths_are_404(self):
        server = self.start()
        for target in ["/", "/LIST", "/list/", "/list/x", "/downloads", "/index.html"]:
            self.assertEqual(server.get(target)[0], 404, target)
        self.stop(server)

    def test_redirect_mode_answers_302_with_escaped_name(self):
        server = self.start("--redirect-base", "https://cdn.example/mods/")
        for escaped_in, location in [
                # A path, unlike a query, takes a space as %20.
                ("My+Mod-1.2.jar", "https://cdn.example/mods/My%20Mod-1.2.jar"),
                ("a%26b%2Bc.jar", "https://cdn.example/mods/a%26b%2Bc.jar"),
                ("%E6%A8%A1%E7%BB%84.jar", "https://cdn.example/mods/%E6%A8%A1%E7%BB%84.jar"),
                ("not-here-either.jar", "https://cdn.example/mods/not-here-either.jar")]:
            status, headers, _ = server.get("/download?file=" + escaped_in)
            self.assertEqual(status, 302, escaped_in)
            self.assertEqual(headers["location"], location)
        for bad in ["..%2Fx", "a%5Cb", ""]:
            self.assertEqual(server.get("/download?file=" + bad)[0], 404, bad)
        self.stop(server)

    # --- the process -----------------------------------------------------

    def test_logs_one_line_per_request_and_stops_on_sigint(self):
        write(os.path.join(self.pub, "a.jar"), b"abc")
        server = self.start()
        server.get("/list")
        server.get("/download?file=a.jar")
        server.get("/nothing")
        log = self.stop(server, signal.SIGINT)
        requests = [l for l in log.splitlines() if '"GET ' in l]
        self.assertEqual(len(requests), 3, log)
        line = re.compile(r'^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d 127\.0\.0\.1:\d+ "GET (\S+)" (\d{3}) (\d+)$')
        # A line is written once its answer is sent, so the order may vary.
        parsed = sorted(line.match(l).groups() for l in requests)
        listed = json.dumps(self.expected_list(), separators=(",", ":")).encode()
        self.assertEqual(parsed, [("/download?file=a.jar", "200", "3"),
                                  ("/list", "200", str(len(listed))),
                                  ("/nothing", "404", "0")])

    def test_bad_command_lines_exit_non_zero(self):
        missing = os.path.join(self.root, "missing")
        cases = [[], ["--bogus", self.pub], ["--listen", "127.0.0.1", self.pub],
                 ["--listen", "127.0.0.1:99999", self.pub], [self.pub, "extra"],
                 [missing], ["--retired", missing, self.pub], ["--retired"],
                 ["--listen", "127.0.0.1:0", os.path.join(self.outside, "secret.jar")]]
        for args in cases:
            r = subprocess.run([SERVER] + args, capture_output=True, timeout=20)
            self.assertNotEqual(r.returncode, 0, args)
            self.assertIn("错误：", r.stderr.decode(), args)
            self.assertEqual(r.stdout, b"", args)
        r = subprocess.run([SERVER, "--help"], capture_output=True, timeout=20)
        self.assertEqual(r.returncode, 0)
        for option in ["--listen", "--retired", "--redirect-base", "25555"]:
            self.assertIn(option, r.stdout.decode())

    def test_a_taken_port_is_an_error(self):
        server = self.start()
        r = subprocess.run([SERVER, "--listen", "127.0.0.1:%d" % server.port, self.pub],
                           capture_output=True, timeout=20)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("错误：无法监听 127.0.0.1:%d" % server.port, r.stderr.decode())
        self.stop(server)


if __name__ == "__main__":
    SERVER = sys.argv.pop(1)
    unittest.main()
