#!/usr/bin/env python3
"""Tests of the built quorvel-server answering real requests on 127.0.0.1:
the list and how it follows the folders, downloads whole and in ranges,
refused targets, redirects, the log and the command line.

Usage: server_http_test.py PATH_TO_QUORVEL_SERVER
"""
import gzip
import http.client
import json
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

from server_case import EVENT, PATIENCE, ServerCase, combined_fields, digest, read_response_head, write

GIB = 1 << 30


class ServerTest(ServerCase):
    def setUp(self):
        super().setUp()
        self.old = os.path.join(self.root, "old")
        self.outside = os.path.join(self.root, "outside")
        for d in (self.old, self.outside):
            os.mkdir(d)
        self.secret = b"SECRET-OUTSIDE-THE-PUBLISHED-FOLDER"
        write(os.path.join(self.outside, "secret.jar"), self.secret)

    def stop(self, server, sig=signal.SIGTERM):
        return super().stop(server, sig)[1]

    def expected_list(self, delete=None):
        mods = []
        for name in sorted(os.listdir(self.pub), key=os.fsencode):
            path = os.path.join(self.pub, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    data = f.read()
                mods.append({"name": name, "hash": digest(data), "size": len(data)})
        return {"mods": mods, "delete": delete or {}}

    # --- the list --------------------------------------------------------

    def test_list_matches_folder_and_follows_changes(self):
        for name, data in [("b.jar", b"bee"), ("E.jar", b""), ("a.jar", b"a" * 3000000),
                           ("My Mod-1.2.jar", b"mine"), ("a&b+c.jar", b"amp"), ("模组.jar", "模组".encode())]:
            write(os.path.join(self.pub, name), data, mtime=1_600_000_000)
        os.mkdir(os.path.join(self.pub, "sub"))
        write(os.path.join(self.pub, "sub", "inner.jar"), b"inner")
        os.symlink(os.path.join(self.outside, "secret.jar"), os.path.join(self.pub, "link.jar"))
        server = self.start()
        server.wait_until_listed()

        status, headers, body = server.get("/list")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json")
        expected = self.expected_list()
        self.assertEqual([m["name"] for m in expected["mods"]],
                         ["E.jar", "My Mod-1.2.jar", "a&b+c.jar", "a.jar", "b.jar", "模组.jar"])
        # Compact JSON, "mods" before "delete".
        self.assertEqual(body, json.dumps(expected, separators=(",", ":"), ensure_ascii=False).encode())

        # Without a restart, each kind of change on its own: rewritten in
        # place, added, removed, renamed.
        changes = [
            lambda: write(os.path.join(self.pub, "b.jar"), b"bees", mtime=1_600_000_100),
            lambda: write(os.path.join(self.pub, "c.jar"), b"sea"),
            lambda: os.remove(os.path.join(self.pub, "a.jar")),
            lambda: os.rename(os.path.join(self.pub, "c.jar"), os.path.join(self.pub, "d.jar")),
        ]
        took = []
        for change in changes:
            change()
            took.append(server.wait_for_list(self.expected_list()))
        print("changes visible after %s s" % ", ".join("%.2f" % t for t in took), file=sys.stderr)
        self.stop(server)

    def test_retired_folder_fills_delete(self):
        write(os.path.join(self.pub, "a.jar"), b"new a")
        write(os.path.join(self.old, "a.jar"), b"old a")
        write(os.path.join(self.old, "gone.jar"), b"gone")
        os.mkdir(os.path.join(self.old, "not-a-file"))
        server = self.start("--retired", self.old)
        server.wait_until_listed()
        _, _, body = server.get("/list")
        want = {"a.jar": digest(b"old a"), "gone.jar": digest(b"gone")}
        self.assertEqual(json.loads(body), self.expected_list(delete=want))

        # Retiring a version is moving it into the folder.
        os.rename(os.path.join(self.pub, "a.jar"), os.path.join(self.old, "a2.jar"))
        want["a2.jar"] = digest(b"new a")
        server.wait_for_list({"mods": [], "delete": want})
        self.stop(server)

    def test_list_encoding_tags_and_head(self):
        for i in range(50):
            write(os.path.join(self.pub, "mod-%02d.jar" % i), b"%d" % i)
        server = self.start()
        server.wait_until_listed()
        _, plain_headers, plain = server.get("/list")
        self.assertNotIn("content-encoding", plain_headers)
        status, headers, body = server.get("/list", {"Accept-Encoding": "gzip"})
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("content-encoding"), "gzip")
        self.assertEqual(int(headers["content-length"]), len(body))
        self.assertLess(len(body), len(plain))
        self.assertEqual(gzip.decompress(body), plain)
        for h in (plain_headers, headers):
            self.assertEqual(h["vary"], "Accept-Encoding")
        self.assertNotEqual(plain_headers["etag"], headers["etag"])
        # gzip refused by quality 0 is not sent.
        self.assertNotIn("content-encoding", server.get("/list", {"Accept-Encoding": "gzip;q=0, br"})[1])

        # A cache that holds the current version is told so; HEAD sends the
        # headers of GET without the body.
        for encoding, tag in [("identity", plain_headers["etag"]), ("gzip", headers["etag"])]:
            status, h, body = server.get("/list", {"Accept-Encoding": encoding, "If-None-Match": tag})
            self.assertEqual((status, body, h["etag"]), (304, b"", tag))
            self.assertEqual(server.get("/list", {"Accept-Encoding": encoding,
                                                  "If-None-Match": '"other"'})[0], 200)
        status, h, body = server.request("HEAD", "/list")
        self.assertEqual((status, body, int(h["content-length"])), (200, b"", len(plain)))

        # A change gives a new tag; the old one no longer matches.
        write(os.path.join(self.pub, "mod-50.jar"), b"50")
        server.wait_for_list(self.expected_list())
        self.assertEqual(server.get("/list", {"If-None-Match": plain_headers["etag"]})[0], 200)
        self.stop(server)

    def test_concurrent_readers_never_see_a_torn_list(self):
        # Files move in and out one at a time while readers fetch the list
        # as fast as they can. Every answer must be whole and consistent:
        # its tag is that of its own body, its gzip form decodes to the same
        # document, and every entry names a file with its right digest.
        # Random bytes after a first one that no zip archive starts with.
        contents = {"m%02d.jar" % i: b"m" + os.urandom(1000 + i) for i in range(30)}
        spare = os.path.join(self.root, "spare")
        os.mkdir(spare)
        for name, data in contents.items():
            write(os.path.join(spare, name), data)
        server = self.start()
        server.wait_until_listed()
        stop = threading.Event()
        problems, seen = [], set()

        def reader(use_gzip):
            while not stop.is_set():
                headers = {"Accept-Encoding": "gzip"} if use_gzip else {}
                status, h, body = server.get("/list", headers)
                if status != 200:
                    problems.append("status %d" % status)
                    continue
                text = gzip.decompress(body) if h.get("content-encoding") == "gzip" else body
                if server.get("/list", {"If-None-Match": h["etag"]})[0] not in (200, 304):
                    problems.append("conditional request failed")
                doc = json.loads(text)
                seen.add(text)
                for mod in doc["mods"]:
                    if digest(contents[mod["name"]]) != mod["hash"]:
                        problems.append("wrong digest for %s" % mod["name"])
                # The tag is made from the document it stands for.
                gz = h.get("content-encoding") == "gzip"
                if h["etag"] != '"%s%s"' % (digest(text)[:32], "-gzip" if gz else ""):
                    problems.append("tag %s does not belong to its body" % h["etag"])

        readers = [threading.Thread(target=reader, args=(i % 2 == 1,)) for i in range(4)]
        for t in readers:
            t.start()

        def seen_by_readers(expected):
            # However slowly the machine runs, the readers see at least the
            # versions waited for here.
            deadline = time.monotonic() + PATIENCE
            while not any(json.loads(text) == expected for text in list(seen)):
                self.assertLess(time.monotonic(), deadline, "the readers never saw %r" % expected)
                time.sleep(0.02)

        try:
            names = sorted(contents)
            for i, name in enumerate(names, start=1):
                os.rename(os.path.join(spare, name), os.path.join(self.pub, name))
                time.sleep(0.03)
                if i % 10 == 0:
                    seen_by_readers(self.expected_list())
            for name in names[::2]:
                os.rename(os.path.join(self.pub, name), os.path.join(spare, name))
                time.sleep(0.03)
            seen_by_readers(self.expected_list())
        finally:
            stop.set()
            for t in readers:
                t.join()
        self.assertEqual(problems, [])
        self.assertGreater(len(seen), 2, "the readers saw too few versions to tell anything")
        self.stop(server)

    def test_list_and_downloads_wait_for_first_digests(self):
        # A big file takes a while to digest; until every file is digested
        # once the list says so, and nothing is published to download either.
        # Once listed, a file past 4 GiB has the right length and ranges near
        # its end.
        big = os.path.join(self.pub, "big.jar")
        size = 4 * GIB + 7
        with open(big, "wb") as f:
            f.truncate(size - 6)
            f.seek(size - 6)
            f.write(b"THEEND")
        write(os.path.join(self.pub, "small.jar"), b"small")
        server = self.start()
        for target in ("/list", "/download?file=small.jar"):
            status, headers, body = server.get(target)
            self.assertEqual((status, headers.get("retry-after"), headers["cache-control"]), (503, "1", "no-store"),
                             target)
        # Stopping does not wait for the digest in progress.
        took, log = super().stop(server)
        self.assertLess(took, 5, log)

        server = self.start()
        deadline = time.monotonic() + 10 * PATIENCE  # 4 GiB to digest on a busy machine
        while server.request("HEAD", "/list")[0] == 503:
            self.assertLess(time.monotonic(), deadline, "the list was not published")
            time.sleep(0.1)
        self.assertEqual(server.get("/download?file=small.jar")[::2], (200, b"small"))
        status, headers, body = server.request("HEAD", "/download?file=big.jar")
        self.assertEqual((status, int(headers["content-length"]), body), (200, size, b""))
        status, headers, body = server.get("/download?file=big.jar", {"Range": "bytes=-10"})
        self.assertEqual((status, body), (206, b"\0\0\0\0THEEND"))
        self.assertEqual(headers["content-range"], "bytes %d-%d/%d" % (size - 10, size - 1, size))
        self.stop(server)

    # --- downloads -------------------------------------------------------

    def test_download_serves_plain_names_byte_for_byte(self):
        files = {"My Mod-1.2.jar": ("My+Mod-1.2.jar", os.urandom(3 * 1024 * 1024 + 17)),
                 "a&b+c.jar": ("a%26b%2Bc.jar", b"amp"),
                 "模组.jar": ("%E6%A8%A1%E7%BB%84.jar", os.urandom(1000)),
                 "empty.jar": ("empty.jar", b"")}
        for name, (_, data) in files.items():
            write(os.path.join(self.pub, name), data)
        server = self.start(listed=True)
        for name, (escaped, data) in files.items():
            status, headers, body = server.get("/download?file=" + escaped)
            self.assertEqual(status, 200, name)
            self.assertEqual(int(headers["content-length"]), len(data), name)
            self.assertEqual(body, data, name)
        log = self.stop(server)
        big = len(files["My Mod-1.2.jar"][1])
        self.assertRegex(log, r'127\.0\.0\.1 - - \[[^]]+\] "GET /download\?file=My\+Mod-1\.2\.jar HTTP/1\.1" 200 %d ' % big)

    def test_ranges(self):
        data = os.urandom(1000)
        write(os.path.join(self.pub, "a.jar"), data)
        write(os.path.join(self.pub, "empty.jar"), b"")
        server = self.start(listed=True)
        tag = server.get("/download?file=a.jar")[1]["etag"]
        # Range header (with If-Range when given), answer status, body, Content-Range.
        cases = [
            ({"Range": "bytes=0-99"}, 206, data[:100], "bytes 0-99/1000"),
            ({"Range": "bytes=990-"}, 206, data[990:], "bytes 990-999/1000"),
            ({"Range": "bytes=-5"}, 206, data[-5:], "bytes 995-999/1000"),
            ({"Range": "bytes=500-99999999999999999999999"}, 206, data[500:], "bytes 500-999/1000"),
            ({"Range": "bytes=-5000"}, 206, data, "bytes 0-999/1000"),
            ({"Range": "BYTES=1-1"}, 206, data[1:2], "bytes 1-1/1000"),
            ({"Range": "bytes=1000-"}, 416, b"", "bytes */1000"),
            ({"Range": "bytes=-0"}, 416, b"", "bytes */1000"),
            ({"Range": "bytes=0-1,5-6"}, 200, data, None),   # several: the whole file
            ({"Range": "bytes=5-1"}, 200, data, None),       # malformed: ignored
            ({"Range": "items=0-1"}, 200, data, None),
            ({"Range": "bytes=0-9", "If-Range": tag}, 206, data[:10], "bytes 0-9/1000"),
            ({"Range": "bytes=0-9", "If-Range": '"another-version"'}, 200, data, None),
            ({"Range": "bytes=0-9", "If-Range": "Wed, 21 Oct 2015 07:28:00 GMT"}, 200, data, None),
        ]
        for headers, status, body, content_range in cases:
            got_status, got_headers, got_body = server.get("/download?file=a.jar", headers)
            self.assertEqual((got_status, got_body), (status, body), headers)
            self.assertEqual(got_headers.get("content-range"), content_range, headers)
            self.assertEqual(int(got_headers["content-length"]), len(body), headers)
            self.assertEqual(got_headers["accept-ranges"], "bytes")
        self.assertEqual(server.get("/download?file=empty.jar", {"Range": "bytes=0-"})[0], 416)
        status, headers, body = server.request("HEAD", "/download?file=a.jar")
        self.assertEqual((status, headers["content-length"], body), (200, "1000", b""))
        # Another version of the file has another tag.
        write(os.path.join(self.pub, "a.jar"), data[::-1])
        server.wait_for_list({"mods": [{"name": "a.jar", "hash": digest(data[::-1]), "size": len(data)},
                                       {"name": "empty.jar", "hash": digest(b""), "size": 0}], "delete": {}})
        self.assertNotEqual(server.get("/download?file=a.jar")[1]["etag"], tag)
        self.stop(server)

    def test_file_replaced_while_sent_goes_out_as_opened(self):
        size = 16 * 1024 * 1024
        first, second = os.urandom(size), os.urandom(size)
        path = os.path.join(self.pub, "a.jar")
        write(path, first)
        server = self.start(listed=True)
        sock = server.connect(rcvbuf=64 * 1024)
        sock.sendall(b"GET /download?file=a.jar HTTP/1.1\r\nHost: t\r\n\r\n")
        status, headers, body = read_response_head(sock)
        self.assertEqual((status, int(headers["content-length"])), (200, size))
        while len(body) < size // 4:
            body += sock.recv(65536)
        # Replaced the way publishing is meant to be done: a new file moved in.
        write(path + ".new", second)
        os.rename(path + ".new", path)
        while len(body) < size:
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            body += chunk
        sock.close()
        self.assertEqual(len(body), size)
        self.assertTrue(body == first, "the download mixed two versions")
        server.wait_for_list({"mods": [{"name": "a.jar", "hash": digest(second), "size": size}], "delete": {}})
        self.assertTrue(server.get("/download?file=a.jar")[2] == second)

        # Cut short in place instead: the answer cannot be whole, so the
        # connection ends rather than waiting for bytes that never come.
        write(path, first)
        server.wait_for_list({"mods": [{"name": "a.jar", "hash": digest(first), "size": size}], "delete": {}})
        sock = server.connect(rcvbuf=64 * 1024)
        sock.sendall(b"GET /download?file=a.jar HTTP/1.1\r\nHost: t\r\n\r\n")
        status, headers, body = read_response_head(sock)
        os.truncate(path, 1000)
        sock.settimeout(10)
        while True:
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            body += chunk
        sock.close()
        self.assertLess(len(body), size)
        self.stop(server)

    def test_download_refuses_anything_but_a_file_directly_inside(self):
        write(os.path.join(self.pub, "a.jar"), b"a")
        os.mkdir(os.path.join(self.pub, "sub"))
        write(os.path.join(self.pub, "sub", "inner.jar"), b"inner")
        os.symlink(os.path.join(self.outside, "secret.jar"), os.path.join(self.pub, "link.jar"))
        os.symlink(self.outside, os.path.join(self.pub, "linkdir"))
        write(os.path.join(self.pub, "back\\slash.jar"), b"bs")
        os.mkfifo(os.path.join(self.pub, "pipe.jar"))
        # Files the list leaves out: secrets, uploads and editors at work, a
        # jar cut short.
        for name in (".env", "b.jar.filepart", ".a.jar.swp", "a.jar~"):
            write(os.path.join(self.pub, name), self.secret)
        write(os.path.join(self.pub, "cut.jar"), b"PK\x03\x04" + self.secret)
        server = self.start(listed=True)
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
            "/download?file=a.jar%2",  # a broken escape
            "/download/a.jar",
            "/download?file=.env",
            "/download?file=b.jar.filepart",
            "/download?file=.a.jar.swp",
            "/download?file=a.jar~",
            "/download?file=cut.jar",
        ]
        for target in targets:
            status, _, body = server.get(target)
            self.assertEqual(status, 404, target)
            self.assertNotIn(self.secret, body, target)
        # The served name still works beside them, in either spelling of the key.
        self.assertEqual(server.get("/download?file=a.jar")[::2], (200, b"a"))
        self.assertEqual(server.get("/download?x=1&f%69le=a.jar")[::2], (200, b"a"))
        # Other methods are not served, and a body is not read.
        for method in ["POST", "PUT", "DELETE"]:
            status, headers, _ = server.request(method, "/download?file=a.jar")
            self.assertEqual((status, headers["allow"]), (405, "GET, HEAD"), method)
        sock = server.connect()
        sock.sendall(b"POST /list HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000000\r\n\r\n" + b"x" * 100000)
        status, _, _ = read_response_head(sock)
        self.assertEqual(status, 405)
        sock.close()
        self.stop(server)

    def test_other_paths_are_404(self):
        server = self.start()
        for target in ["/", "/LIST", "/list/", "/list/x", "/downloads", "/index.html"]:
            self.assertEqual(server.get(target)[0], 404, target)
        self.stop(server)

    def test_redirect_mode_answers_302_with_escaped_name(self):
        for name in ("My Mod-1.2.jar", "a&b+c.jar", "模组.jar", ".env"):
            write(os.path.join(self.pub, name), b"x")
        server = self.start("--redirect-base", "https://cdn.example/mods/", listed=True)
        for escaped_in, location in [
                # A path, unlike a query, takes a space as %20.
                ("My+Mod-1.2.jar", "https://cdn.example/mods/My%20Mod-1.2.jar"),
                ("a%26b%2Bc.jar", "https://cdn.example/mods/a%26b%2Bc.jar"),
                ("%E6%A8%A1%E7%BB%84.jar", "https://cdn.example/mods/%E6%A8%A1%E7%BB%84.jar")]:
            status, headers, _ = server.get("/download?file=" + escaped_in)
            self.assertEqual(status, 302, escaped_in)
            self.assertEqual(headers["location"], location)
            self.assertEqual(headers["cache-control"], "public, max-age=10")
        # Only what the list publishes is sent anywhere.
        for bad in ["not-here-either.jar", ".env", "..%2Fx", "a%5Cb", ""]:
            self.assertEqual(server.get("/download?file=" + bad)[0], 404, bad)
        self.stop(server)

    # --- files by digest ----------------------------------------------------

    def put_old(self, folder, name, data):
        """A file written a day ago: its digest is settled at once."""
        path = os.path.join(folder, name)
        write(path, data, mtime=time.time() - 86400)
        return path

    def test_files_by_digest_serve_the_listed_versions_for_a_year(self):
        files = {"a.jar": os.urandom(5000), "My Mod+1.jar": b"mine", "模组.jar": b"", "b.jar": b"bee"}
        for name, data in files.items():
            self.put_old(self.pub, name, data)
        self.put_old(self.old, "a.jar", b"the retired a")
        server = self.start("--retired", self.old, listed=True)
        a = digest(files["a.jar"])
        retired = digest(b"the retired a")
        for name, escaped, data in [("a.jar", "a.jar", files["a.jar"]),
                                    ("My Mod+1.jar", "My%20Mod+1.jar", files["My Mod+1.jar"]),
                                    ("模组.jar", "%E6%A8%A1%E7%BB%84.jar", b""),
                                    ("a.jar", "a.jar", b"the retired a")]:
            target = "/files/%s/%s" % (digest(data), escaped)
            status, headers, body = server.get(target)
            self.assertEqual((status, body), (200, data), target)
            self.assertEqual(headers["cache-control"], "public, max-age=31536000, immutable", target)
            self.assertEqual(headers["etag"], '"%s"' % digest(data), target)
            self.assertEqual(int(headers["content-length"]), len(data), target)
            status, headers, body = server.request("HEAD", target)
            self.assertEqual((status, int(headers["content-length"]), body), (200, len(data), b""), target)
        # A cache that holds it is told so.
        status, headers, _ = server.get("/files/%s/a.jar" % a, {"If-None-Match": '"%s"' % a})
        self.assertEqual((status, headers["cache-control"], headers["etag"]),
                         (304, "public, max-age=31536000, immutable", '"%s"' % a))

        data = files["a.jar"]
        ranges = [({"Range": "bytes=10-19"}, 206, data[10:20], "bytes 10-19/5000"),
                  ({"Range": "bytes=-3"}, 206, data[-3:], "bytes 4997-4999/5000"),
                  ({"Range": "bytes=0-0", "If-Range": '"%s"' % a}, 206, data[:1], "bytes 0-0/5000"),
                  ({"Range": "bytes=0-0", "If-Range": '"%s"' % retired}, 200, data, None),
                  ({"Range": "bytes=5000-"}, 416, b"", "bytes */5000")]
        for headers, status, body, content_range in ranges:
            got_status, got_headers, got_body = server.get("/files/%s/a.jar" % a, headers)
            self.assertEqual((got_status, got_body), (status, body), headers)
            self.assertEqual(got_headers.get("content-range"), content_range, headers)
            if status != 416:
                self.assertEqual(got_headers["cache-control"], "public, max-age=31536000, immutable", headers)

        # Anything else is 404, and no cache keeps the refusal.
        b = digest(files["b.jar"])
        for target in ["/files/%s/b.jar" % a,                   # another name's digest
                       "/files/%s/missing.jar" % a,
                       "/files/%s/a.jar" % ("0" * 64),          # a digest nothing has
                       "/files/%s/a.jar" % a.upper(),
                       "/files/%s/a.jar" % a[:-1],
                       "/files/%s/b.jar" % retired,
                       "/files/%s/..%%2Fpub%%2Fb.jar" % b,
                       "/files/%s/../b.jar" % b,
                       "/files/%s/sub/b.jar" % b,
                       "/files/%s/" % b,
                       "/files/%s" % b,
                       "/files/b.jar"]:
            status, headers, body = server.get(target)
            self.assertEqual((status, body), (404, b""), target)
        # A digest and a name that may yet be listed (a file moved to the
        # retired folder is, a moment later): no cache keeps the refusal.
        for target in ["/files/%s/b.jar" % a, "/files/%s/a.jar" % ("0" * 64)]:
            self.assertEqual(server.get(target)[1].get("cache-control"), "no-store", target)
        self.stop(server)

    def test_files_by_digest_never_answer_other_bytes(self):
        # A file changed in place keeps its name and its size: whatever the
        # moment of the request, an answer under the old digest is the old
        # bytes whole, or refused, or cut short of its length.
        size = 256 * 1024
        first, second = os.urandom(size), os.urandom(size)
        path = self.put_old(self.pub, "a.jar", first)
        server = self.start(listed=True)
        target = "/files/%s/a.jar" % digest(first)
        answers = []  # (status, body), status "cut" for an answer short of its length
        stop = threading.Event()

        def fetch():
            while not stop.is_set():
                try:
                    answers.append(server.get(target)[::2])
                except http.client.IncompleteRead as cut:
                    answers.append(("cut", cut.partial))

        def wait_for_answers(count):
            deadline = time.monotonic() + PATIENCE
            while len(answers) < count:
                self.assertLess(time.monotonic(), deadline, "no answers")
                time.sleep(0.01)

        fetcher = threading.Thread(target=fetch)
        fetcher.start()
        try:
            wait_for_answers(5)
            with open(path, "r+b") as f:
                f.write(second)
            server.wait_for_list({"mods": [{"name": "a.jar", "hash": digest(second), "size": len(second)}], "delete": {}})
            wait_for_answers(len(answers) + 5)
        finally:
            stop.set()
            fetcher.join()
        self.assertEqual(answers[0], (200, first))
        self.assertEqual(answers[-1], (404, b""))
        for status, body in answers:
            self.assertIn(status, (200, 404, "cut"))
            self.assertTrue(body == first if status == 200 else first.startswith(body), "other bytes sent")
        self.stop(server)

    def test_files_by_digest_written_through_a_link_from_elsewhere_are_gone(self):
        # Written in place through a hard link outside the folder, the file
        # changes with no event in the folder, so the list still names the
        # digested version: under that digest, the answer right after is a
        # refusal no cache keeps, for GET and HEAD, never a 200 kept for a
        # year that is then cut short.
        size = 64 * 1024
        first = os.urandom(size)
        path = self.put_old(self.pub, "a.jar", first)
        elsewhere = os.path.join(self.root, "elsewhere.jar")
        os.link(path, elsewhere)
        server = self.start(listed=True)
        target = "/files/%s/a.jar" % digest(first)
        self.assertEqual(server.get(target)[::2], (200, first))
        with open(elsewhere, "r+b") as f:
            f.write(os.urandom(size))
        for method in ("GET", "HEAD"):
            with self.subTest(method):
                try:
                    status, headers, body = server.request(method, target)
                except http.client.IncompleteRead as cut:
                    self.fail("a 200 cut short after %d bytes" % len(cut.partial))
                self.assertEqual((status, headers.get("cache-control"), body), (404, "no-store", b""))
        self.stop(server)

    def test_files_changed_while_sent_are_cut_short(self):
        size = 16 * 1024 * 1024
        first, second = os.urandom(size), os.urandom(size)
        path = self.put_old(self.pub, "a.jar", first)
        server = self.start(listed=True)
        request = b"GET /files/%s/a.jar HTTP/1.1\r\nHost: t\r\n\r\n" % digest(first).encode()

        def fetch(change):
            sock = server.connect(rcvbuf=64 * 1024)
            sock.sendall(request)
            status, headers, body = read_response_head(sock)
            self.assertEqual((status, int(headers["content-length"])), (200, size))
            while len(body) < size // 4:
                body += sock.recv(65536)
            change()
            while len(body) < size:  # or until the server closes
                chunk = sock.recv(1 << 20)
                if not chunk:
                    break
                body += chunk
            sock.close()
            return body

        # Replaced by mv: the opened version goes out whole.
        def replace():
            write(path + ".new", second)
            os.rename(path + ".new", path)
        self.assertTrue(fetch(replace) == first, "a replaced file did not go out whole as opened")

        # Changed in place (the same size): the answer ends short of its
        # length, so that a cache in front keeps nothing; what did arrive is
        # the digested version's.
        os.remove(path)
        self.put_old(self.pub, "a.jar", first)
        server.wait_for_list({"mods": [{"name": "a.jar", "hash": digest(first), "size": len(first)}], "delete": {}})

        def rewrite():
            with open(path, "r+b") as f:
                f.seek(size - 4096)
                f.write(os.urandom(4096))
        body = fetch(rewrite)
        self.assertLess(len(body), size)
        self.assertTrue(body == first[:len(body)], "bytes of another version were sent")
        log = self.stop(server)
        self.assertIn("发送中的文件已被修改，已断开：" + path, log)

    # --- cache headers -----------------------------------------------------

    def test_cache_headers_of_the_list_and_downloads(self):
        self.put_old(self.pub, "a.jar", b"abc")
        for extra, list_control in [((), "public, max-age=10"), (("--list-max-age", "3"), "public, max-age=3"),
                                    (("--list-max-age", "0"), "no-cache")]:
            server = self.start(*extra, listed=True)
            for encoding in ("identity", "gzip"):
                status, headers, _ = server.get("/list", {"Accept-Encoding": encoding})
                self.assertEqual((status, headers["cache-control"]), (200, list_control), extra)
                status, headers, _ = server.get("/list", {"Accept-Encoding": encoding, "If-None-Match": headers["etag"]})
                self.assertEqual((status, headers["cache-control"], headers["vary"]),
                                 (304, list_control, "Accept-Encoding"), extra)
            # Answered by a name whose bytes can change: revalidated each time,
            # and a cache that holds the version there is told so.
            for headers in ({}, {"Range": "bytes=0-0"}):
                status, h, _ = server.get("/download?file=a.jar", headers)
                self.assertEqual(h["cache-control"], "no-cache", (extra, status))
            status, h, body = server.get("/download?file=a.jar", {"If-None-Match": h["etag"]})
            self.assertEqual((status, body, h["cache-control"]), (304, b"", "no-cache"), extra)
            self.stop(server)

    def test_redirects_by_digest_follow_the_list_and_live_as_long(self):
        self.put_old(self.pub, "a b+c.jar", b"abc")
        self.put_old(self.old, "gone.jar", b"gone")
        server = self.start("--retired", self.old, "--redirect-base", "/files/{sha256}/{name}",
                            "--list-max-age", "7", listed=True)
        status, headers, _ = server.get("/download?file=a+b%2Bc.jar")
        self.assertEqual(status, 302)
        self.assertEqual(headers["location"], "/files/%s/a%%20b%%2Bc.jar" % digest(b"abc"))
        self.assertEqual(headers["cache-control"], "public, max-age=7")
        self.assertEqual(server.get(headers["location"])[::2], (200, b"abc"))
        # Only a published file has a digest to send a download to.
        for name in ("missing.jar", "gone.jar"):
            self.assertEqual(server.get("/download?file=" + name)[0], 404, name)
        self.stop(server)

    # --- the process -----------------------------------------------------

    def test_logs_one_line_per_request_and_stops_on_sigint(self):
        write(os.path.join(self.pub, "a.jar"), b"abc")
        server = self.start()
        server.wait_until_listed()
        server.get("/list")
        server.get("/download?file=a.jar")
        server.get("/nothing")
        log = self.stop(server, signal.SIGINT)
        # By default the access log goes to standard error, beside the events.
        requests = [l for l in log.splitlines() if '"GET ' in l]
        self.assertEqual(len(requests), 3, log)
        self.assertTrue(any(EVENT.match(l) for l in log.splitlines()), log)
        # A line is written once its answer is sent, so the order may vary.
        parsed = sorted(combined_fields(l, ("request", "status", "bytes")) for l in requests)
        listed = json.dumps(self.expected_list(), separators=(",", ":")).encode()
        self.assertEqual(parsed, [("GET /download?file=a.jar HTTP/1.1", "200", "3"),
                                  ("GET /list HTTP/1.1", "200", str(len(listed))),
                                  ("GET /nothing HTTP/1.1", "404", "0")])

    def test_bad_command_lines_exit_non_zero(self):
        missing = os.path.join(self.root, "missing")
        cases = [[], ["--bogus", self.pub], ["--listen", "127.0.0.1", self.pub],
                 ["--listen", "127.0.0.1:99999", self.pub], [self.pub, "extra"],
                 [missing], ["--retired", missing, self.pub], ["--retired"],
                 ["--max-connections", "0", self.pub], ["--header-timeout", "x", self.pub],
                 ["--settle-seconds", "601", self.pub],
                 ["--listen", "127.0.0.1:0", os.path.join(self.outside, "secret.jar")],
                 ["--redirect-base", "https://cdn.example/{hash}/{name}", self.pub],
                 ["--list-max-age", "-1", self.pub]]
        for args in cases:
            r = subprocess.run([self.binary] + args, capture_output=True, timeout=PATIENCE)
            self.assertNotEqual(r.returncode, 0, args)
            self.assertIn("错误：", r.stderr.decode(), args)
            self.assertEqual(r.stdout, b"", args)
        r = subprocess.run([self.binary, "--help"], capture_output=True, timeout=PATIENCE)
        self.assertEqual(r.returncode, 0)
        for option in ["--listen", "--retired", "--redirect-base", "--list-max-age", "--max-connections",
                       "--header-timeout", "--idle-timeout", "--settle-seconds", "25555", "export", "/files/"]:
            self.assertIn(option, r.stdout.decode())

    def test_a_taken_port_is_an_error(self):
        server = self.start()
        r = subprocess.run([self.binary, "--listen", "127.0.0.1:%d" % server.port, self.pub],
                           capture_output=True, timeout=PATIENCE)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("错误：无法监听 127.0.0.1:%d" % server.port, r.stderr.decode())
        self.stop(server)


if __name__ == "__main__":
    ServerCase.binary = sys.argv.pop(1)
    unittest.main()
