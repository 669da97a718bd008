#!/usr/bin/env python3
"""Tests of the built quorvel-server restarting with a digest cache, on real
files: the cache it writes (read here by this test's own reading of the
format), a restart that takes every unchanged file from it and reads one
rewritten in place with its size and time kept, each kind of unusable cache
ignored whole, logged and rewritten, and a cache refused where it would be
published itself.

Usage: server_restart_test.py PATH_TO_QUORVEL_SERVER
"""
import hashlib
import http.client
import json
import os
import subprocess
import sys
import time
import unittest

from server_case import PATIENCE, ServerCase, digest, write

COARSE_NS = 2 * 10**9
OLD = time.time() - 3600


def read_cache(path):
    """(folder line, [(device, inode, size, mtime, ctime, taken, digest)]) of
    a cache file, whose checksum must hold."""
    with open(path, "rb") as f:
        data = f.read()
    body, last = data[:data.rindex(b"\n", 0, len(data) - 1) + 1], data[data.rindex(b"\n", 0, len(data) - 1) + 1:]
    assert last == b"sha256 " + hashlib.sha256(body).hexdigest().encode() + b"\n", "checksum does not hold: %r" % data
    lines = body.decode().split("\n")[:-1]
    entries = [tuple(int(x) for x in line.split()[:6]) + (line.split()[6],) for line in lines[2:]]
    return lines[0], entries


def trusted(entry):
    _, _, _, mtime, ctime, taken, _ = entry
    return mtime < taken - COARSE_NS and ctime < taken - COARSE_NS


class RestartTest(ServerCase):
    def setUp(self):
        super().setUp()
        self.old = os.path.join(self.root, "old")
        os.mkdir(self.old)
        self.state = os.path.join(self.root, "state")
        os.mkdir(self.state)
        self.cache = os.path.join(self.state, "digests")

    def start_cached(self, *extra):
        return self.start("--retired", self.old, "--digest-cache", self.cache, "--metrics-listen", "127.0.0.1:0",
                          *extra, listed=True, settle=None)

    def metrics(self, server):
        conn = http.client.HTTPConnection("127.0.0.1", server.metrics_port, timeout=PATIENCE)
        try:
            conn.request("GET", "/metrics")
            text = conn.getresponse().read().decode()
        finally:
            conn.close()
        return {line.split(" ")[0]: float(line.split(" ")[1]) for line in text.splitlines()
                if line and not line.startswith("#")}

    def lay_out(self):
        files = {"a.jar": os.urandom(300000), "b.jar": b"b" * 1000, "模组.jar": b"", "c.jar": os.urandom(5000)}
        for name, data in files.items():
            write(os.path.join(self.pub, name), data, mtime=OLD)
        write(os.path.join(self.old, "r.jar"), b"retired", mtime=OLD)
        return files

    def wait_until_trusted(self, count):
        """Waits until the cache holds `count` digests a start may trust: the
        files were just written, so their digests are taken again by the
        server once their status-change time is old."""
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            if os.path.exists(self.cache):
                entries = read_cache(self.cache)[1]
                if len(entries) == count and all(trusted(e) for e in entries):
                    return entries
            time.sleep(0.05)
        raise AssertionError("the cache never held %d trusted digests: %r" % (count, read_cache(self.cache)))

    def test_a_restart_takes_unchanged_files_from_the_cache_and_reads_what_changed(self):
        files = self.lay_out()
        first = self.start_cached()
        listed = json.loads(first.get("/list")[2])
        entries = self.wait_until_trusted(5)
        _, log = self.stop(first)
        self.assertIn("无法读取摘要缓存，每个文件都重新计算哈希值 - open %s: No such file or directory" % self.cache, log)
        self.assertIn("其中 0 个取自摘要缓存，5 个重新计算", log)
        head, _ = read_cache(self.cache)
        self.assertEqual(head, "quorvel-server-digests/1 " + self.pub)
        by_inode = {os.stat(os.path.join(folder, name)).st_ino: digest(data)
                    for folder, names in ((self.pub, files), (self.old, {"r.jar": b"retired"}))
                    for name, data in names.items()}
        self.assertEqual({e[1]: e[6] for e in entries}, by_inode)

        started = time.monotonic()
        again = self.start_cached()
        ready = time.monotonic() - started
        self.assertEqual(json.loads(again.get("/list")[2]), listed)
        values = self.metrics(again)
        _, log = self.stop(again)
        self.assertIn("其中 5 个取自摘要缓存，0 个重新计算", log)
        self.assertEqual(values["quorvel_digest_cache_entries_used"], 5)
        self.assertEqual(values["quorvel_start_digests_taken"], 0)
        self.assertEqual(values["quorvel_digested_bytes_total"], 0)
        print("restart with the cache: /list answered 200 %.3f s after the start" % ready, file=sys.stderr)

        # Rewritten in place while no server runs, its size and times put back.
        path = os.path.join(self.pub, "c.jar")
        before = os.stat(path)
        changed = os.urandom(len(files["c.jar"]))
        with open(path, "r+b") as f:
            f.write(changed)
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
        after = os.stat(path)
        self.assertEqual((after.st_size, after.st_mtime_ns, after.st_ino), (before.st_size, before.st_mtime_ns,
                                                                           before.st_ino))
        third = self.start_cached()
        mods = {m["name"]: m["hash"] for m in json.loads(third.get("/list")[2])["mods"]}
        values = self.metrics(third)
        _, log = self.stop(third)
        self.assertEqual(mods["c.jar"], digest(changed))
        self.assertIn("其中 4 个取自摘要缓存，1 个重新计算", log)
        # Read once at the start, and once more for the cache if it is taken
        # again by now (its status-change time was just now).
        self.assertIn(values["quorvel_digested_bytes_total"], (len(changed), 2 * len(changed)))

    def test_an_unusable_cache_is_ignored_whole_logged_and_rewritten(self):
        files = self.lay_out()
        self.stop(self.start_cached())
        with open(self.cache, "rb") as f:
            good = f.read()
        flipped = bytearray(good)
        flipped[len(good) // 2] ^= 0x04
        # The first server's cache, made for another folder: its first line
        # names that one, with the checksum mended.
        body = good[:good.rindex(b"\n", 0, len(good) - 1) + 1].replace(self.pub.encode(), self.old.encode(), 1)
        other = body + b"sha256 " + hashlib.sha256(body).hexdigest().encode() + b"\n"
        ignored = "，已整个忽略，每个文件都重新计算哈希值，稍后重写"
        cases = [
            ("of another folder", other, "属于另一个发布文件夹（%s）%s" % (self.old, ignored)),
            ("cut short", good[:-20], "不完整（被截断）" + ignored),
            ("with a flipped bit", bytes(flipped), "校验和不符（已损坏）" + ignored),
            ("empty", b"", "文件为空" + ignored),
            ("of another format", b"PK\x03\x04" + os.urandom(100), "不是摘要缓存文件" + ignored),
            ("a folder in its place", None, "无法读取摘要缓存，每个文件都重新计算哈希值 - open %s: not a regular file"
             % self.cache),
        ]
        want = {"mods": sorted(({"name": n, "hash": digest(d), "size": len(d)} for n, d in files.items()),
                               key=lambda m: m["name"].encode()),
                "delete": {"r.jar": digest(b"retired")}}
        for what, data, line in cases:
            with self.subTest(what):
                if os.path.isdir(self.cache):
                    os.rmdir(self.cache)
                if data is None:
                    os.remove(self.cache)
                    os.mkdir(self.cache)
                else:
                    with open(self.cache, "wb") as f:
                        f.write(data)
                server = self.start_cached()
                self.assertEqual(json.loads(server.get("/list")[2]), want)
                _, log = self.stop(server)
                self.assertIn(line, log)
                self.assertIn("其中 0 个取自摘要缓存，5 个重新计算", log)
                if data is None:
                    self.assertTrue(os.path.isdir(self.cache))
                    self.assertEqual(log.count("无法写入摘要缓存"), 1, log)
                    self.assertIn("无法写入摘要缓存，继续运行，下次启动时重新计算哈希值 - rename ", log)
                    self.assertEqual(os.listdir(self.state), ["digests"], "a file written beside it was left")
                else:
                    head, entries = read_cache(self.cache)
                    self.assertEqual(head, "quorvel-server-digests/1 " + self.pub)
                    self.assertEqual(len(entries), 5)

    def test_a_cache_in_a_folder_it_lists_is_refused(self):
        for folder in (self.pub, self.old):
            with self.subTest(folder):
                cache = os.path.join(folder, "digests")
                r = subprocess.run([self.binary, "--retired", self.old, "--digest-cache", cache, self.pub],
                                   capture_output=True, timeout=PATIENCE)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr.decode(), "错误：摘要缓存文件不能放在它所列出的文件夹 %s 中：%s\n" % (folder, cache))
                self.assertFalse(os.path.exists(cache))


if __name__ == "__main__":
    ServerCase.binary = sys.argv.pop(1)
    unittest.main()
