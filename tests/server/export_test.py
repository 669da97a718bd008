#!/usr/bin/env python3
"""Tests of `quorvel-server export`: the layout DEST/<digest>/<name> of what
the server would list, hard links on one file system and checked copies
across two, entries kept and skipped on later runs, and the trouble it
refuses to hide.

Usage: export_test.py PATH_TO_QUORVEL_SERVER
"""
import os
import subprocess
import sys
import tempfile
import time
import unittest

from server_case import PATIENCE, digest, write

BINARY = None
DAY_AGO = time.time() - 86400


class ExportTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        self.pub = os.path.join(self.root, "pub")
        self.old = os.path.join(self.root, "old")
        self.dest = os.path.join(self.root, "dest")
        os.mkdir(self.pub)
        os.mkdir(self.old)

    def tearDown(self):
        self.tmp.cleanup()

    def put(self, folder, name, data):
        path = os.path.join(folder, name)
        write(path, data, mtime=DAY_AGO)
        return path

    def export(self, dest=None, retired=True):
        args = [BINARY, "export"] + (["--retired", self.old] if retired else []) + [self.pub, dest or self.dest]
        r = subprocess.run(args, capture_output=True, timeout=PATIENCE)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def layout(self, dest=None):
        """{(digest, name): bytes} of every file below DEST."""
        found = {}
        dest = dest or self.dest
        for folder in os.listdir(dest):
            for name in os.listdir(os.path.join(dest, folder)):
                with open(os.path.join(dest, folder, name), "rb") as f:
                    found[(folder, name)] = f.read()
        return found

    def entry(self, data, name, dest=None):
        return os.path.join(dest or self.dest, digest(data), name)

    def test_lays_out_what_the_server_lists_as_hard_links_and_keeps_old_entries(self):
        files = {"a.jar": b"a 1.0", "My Mod+1.jar": b"mine", "模组.jar": b"", "b.jar": b"b 1.0"}
        for name, data in files.items():
            self.put(self.pub, name, data)
        self.put(self.old, "a.jar", b"a 0.9")
        # Not published, so not exported: a link, a folder, a name no client can ask for.
        os.symlink(os.path.join(self.pub, "b.jar"), os.path.join(self.pub, "link.jar"))
        os.mkdir(os.path.join(self.pub, "sub"))
        self.put(os.path.join(self.pub, "sub"), "inner.jar", b"inner")
        self.put(self.pub, "back\\slash.jar", b"bs")

        code, out, err = self.export()
        self.assertEqual(code, 0, err)
        expected = {(digest(data), name): data for name, data in files.items()}
        expected[(digest(b"a 0.9"), "a.jar")] = b"a 0.9"
        self.assertEqual(self.layout(), expected)
        size = sum(len(d) for d in expected.values())
        self.assertEqual(out, "导出完成：5 个文件；新条目 5 个（硬链接 5 个，复制 0 个，共 %d 字节）；已有条目 0 个\n" % size)
        self.assertEqual(os.stat(self.entry(b"a 1.0", "a.jar")).st_ino, os.stat(os.path.join(self.pub, "a.jar")).st_ino)

        # Again: nothing new. Then a.jar replaced the atomic way and b.jar
        # withdrawn: the new version is added, every old entry stays.
        code, out, err = self.export()
        self.assertEqual(code, 0, err)
        self.assertIn("新条目 0 个（硬链接 0 个，复制 0 个，共 0 字节）；已有条目 5 个", out)
        write(os.path.join(self.root, "a.new"), b"a 1.1", mtime=DAY_AGO)
        os.rename(os.path.join(self.root, "a.new"), os.path.join(self.pub, "a.jar"))
        os.remove(os.path.join(self.pub, "b.jar"))
        code, out, err = self.export()
        self.assertEqual(code, 0, err)
        self.assertIn("导出完成：4 个文件；新条目 1 个（硬链接 1 个，复制 0 个，共 5 字节）；已有条目 3 个", out)
        expected[(digest(b"a 1.1"), "a.jar")] = b"a 1.1"
        self.assertEqual(self.layout(), expected)

    def test_copies_across_file_systems_checked_and_repairs_what_is_not_whole(self):
        shm = "/dev/shm"
        if not os.path.isdir(shm) or os.stat(shm).st_dev == os.stat(self.root).st_dev:
            self.skipTest("no second file system at /dev/shm")
        dest = tempfile.mkdtemp(prefix="quorvel-export-", dir=shm)
        self.addCleanup(subprocess.run, ["rm", "-rf", dest])
        big = os.urandom(3 * 1024 * 1024 + 5)
        self.put(self.pub, "big.jar", big)
        self.put(self.pub, "small.jar", b"small")
        # A copy cut short by someone else, and a killed run's leftover.
        os.makedirs(os.path.join(dest, digest(big)))
        write(self.entry(big, "big.jar", dest), big[:1000])
        os.makedirs(os.path.join(dest, ".quorvel-export"))
        write(os.path.join(dest, ".quorvel-export", "1-1.tmp"), b"left")

        code, out, err = self.export(dest, retired=False)
        self.assertEqual(code, 0, err)
        self.assertEqual(out, "导出完成：2 个文件；新条目 2 个（硬链接 0 个，复制 2 个，共 %d 字节）；已有条目 0 个\n"
                         % (len(big) + 5))
        self.assertEqual(self.layout(dest), {(digest(big), "big.jar"): big, (digest(b"small"), "small.jar"): b"small"})
        self.assertEqual(os.stat(self.entry(b"small", "small.jar", dest)).st_mode & 0o777, 0o644 & ~current_umask())
        code, out, err = self.export(dest, retired=False)
        self.assertIn("已有条目 2 个", out)

    def test_a_hard_link_whose_file_was_changed_in_place_is_named_not_synced(self):
        path = self.put(self.pub, "a.jar", b"version 1")
        code, _, err = self.export()
        self.assertEqual(code, 0, err)
        # Rewritten in place (as cp onto it does): the entry of version 1
        # now holds version 2's bytes.
        with open(path, "r+b") as f:
            f.write(b"version 2")
        os.utime(path, (DAY_AGO + 60, DAY_AGO + 60))
        code, out, err = self.export()
        self.assertEqual(code, 1, out)
        stale = self.entry(b"version 1", "a.jar")
        self.assertIn("导出的 %s 与 %s 是同一文件（硬链接），该文件已被原地修改" % (stale, path), err)
        self.assertIn("出错 1 处", out)
        # The new version is exported all the same; nothing is removed.
        self.assertEqual(self.layout(), {(digest(b"version 1"), "a.jar"): b"version 2",
                                         (digest(b"version 2"), "a.jar"): b"version 2"})

    def test_folders_that_cannot_be_read_or_made_are_errors(self):
        cases = [([os.path.join(self.root, "missing"), self.dest], "错误：无法读取发布文件夹 - "),
                 (["--retired", os.path.join(self.root, "missing"), self.pub, self.dest], "错误：无法读取停用文件夹 - "),
                 ([self.pub, os.path.join(self.root, "no", "dest")], "错误：无法创建导出文件夹 - ")]
        for args, message in cases:
            r = subprocess.run([BINARY, "export"] + args, capture_output=True, timeout=PATIENCE)
            self.assertEqual(r.returncode, 1, args)
            self.assertIn(message, r.stderr.decode(), args)
            self.assertEqual(r.stdout, b"", args)


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main()
