#!/usr/bin/env python3
"""Tests of `quorvel-server export`: the layout DEST/<digest>/<name> of what
the server would list, hard links on one file system and checked copies
across two, entries kept and skipped on later runs (only when whole), the
trouble it refuses to hide, links put in DEST by whoever may write there,
which it never writes or removes through, and its digest cache.

Usage: export_test.py PATH_TO_QUORVEL_SERVER
"""
import os
import signal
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

    def second_file_system(self):
        """A scratch folder on another file system than the folders
        published, where export copies instead of linking."""
        shm = "/dev/shm"
        if not os.path.isdir(shm) or os.stat(shm).st_dev == os.stat(self.root).st_dev:
            self.skipTest("no second file system at /dev/shm")
        dest = tempfile.mkdtemp(prefix="quorvel-export-", dir=shm)
        self.addCleanup(subprocess.run, ["rm", "-rf", dest])
        return dest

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
        dest = self.second_file_system()
        big = os.urandom(3 * 1024 * 1024 + 5)
        self.put(self.pub, "big.jar", big)
        self.put(self.pub, "small.jar", b"small")
        self.put(self.pub, "mid.jar", b"the real one")
        # A copy cut short by someone else, one of the right size with other
        # bytes (damaged, or planted), and a killed run's leftover.
        os.makedirs(os.path.join(dest, digest(big)))
        write(self.entry(big, "big.jar", dest), big[:1000])
        os.makedirs(os.path.join(dest, digest(b"the real one")))
        write(self.entry(b"the real one", "mid.jar", dest), b"a planted 1")
        os.makedirs(os.path.join(dest, ".quorvel-export"))
        write(os.path.join(dest, ".quorvel-export", "1-1.tmp"), b"left")

        code, out, err = self.export(dest, retired=False)
        self.assertEqual(code, 0, err)
        self.assertEqual(out, "导出完成：3 个文件；新条目 3 个（硬链接 0 个，复制 3 个，共 %d 字节）；已有条目 0 个\n"
                         % (len(big) + 5 + 12))
        self.assertEqual(self.layout(dest), {(digest(big), "big.jar"): big, (digest(b"small"), "small.jar"): b"small",
                                             (digest(b"the real one"), "mid.jar"): b"the real one"})
        self.assertIn("导出文件夹中的 %s 不是其哈希值的内容，已换成 %s 的这个版本"
                      % (self.entry(b"the real one", "mid.jar", dest), os.path.join(self.pub, "mid.jar")), err)
        self.assertEqual(os.stat(self.entry(b"small", "small.jar", dest)).st_mode & 0o777, 0o644 & ~current_umask())
        code, out, err = self.export(dest, retired=False)
        self.assertIn("已有条目 3 个", out)
        self.assertEqual(err, "")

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

    def test_a_digest_cache_is_read_and_written_as_the_server_does(self):
        cache = os.path.join(self.root, "digests")
        self.put(self.pub, "a.jar", b"a")
        self.put(self.old, "b.jar", b"b")
        for run in range(3):
            r = subprocess.run([BINARY, "export", "--digest-cache", cache, "--retired", self.old, self.pub, self.dest],
                               capture_output=True, timeout=PATIENCE)
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            err = r.stderr.decode()
            if run == 0:
                self.assertIn("无法读取摘要缓存，每个文件都重新计算哈希值 - open %s: No such file or directory" % cache, err)
            else:
                self.assertIn("已读取摘要缓存 %s：2 个哈希值" % cache, err)
        with open(cache, "rb") as f:
            self.assertEqual(f.readline(), ("quorvel-server-digests/1 " + self.pub + "\n").encode())
        r = subprocess.run([BINARY, "export", "--digest-cache", os.path.join(self.pub, "digests"), self.pub, self.dest],
                           capture_output=True, timeout=PATIENCE)
        self.assertEqual(r.returncode, 1)
        self.assertIn("错误：摘要缓存文件不能放在它所列出的文件夹 %s 中" % self.pub, r.stderr.decode())

    def test_a_work_folder_that_is_a_link_is_neither_used_nor_emptied(self):
        # Whoever may write into DEST makes the work folder a link to a
        # folder of someone else's, holding a file named as a leftover copy.
        self.put(self.pub, "a.jar", b"a")
        victim = os.path.join(self.root, "victim")
        os.mkdir(victim)
        for name in ("1-1.tmp", "crontab"):
            write(os.path.join(victim, name), b"someone else's")
        os.mkdir(self.dest)
        work = os.path.join(self.dest, ".quorvel-export")
        os.symlink(victim, work)
        code, out, err = self.export()
        self.assertEqual((code, out), (1, ""), err)
        self.assertIn("错误：导出文件夹中的 %s 不是文件夹本身（是链接或其他文件），不是导出建立的：导出不会使用也不会删除它"
                      % work, err)
        self.assertEqual(sorted(os.listdir(victim)), ["1-1.tmp", "crontab"])
        self.assertEqual(os.readlink(work), victim)
        self.assertEqual(os.listdir(self.dest), [".quorvel-export"])

    def test_a_digest_folder_that_is_a_link_is_never_written_through(self):
        # A copy (DEST on another file system) whose digest folder is a link
        # to another folder before the run, or is swapped for one while the
        # copy is written: the export is stopped once its copy has begun,
        # the folder it made is removed and a link put in its place, and the
        # export goes on. Nothing reaches the other folder; the link is named.
        big = os.urandom(64 * 1024 * 1024)
        self.put(self.pub, "big.jar", big)
        for when in ("before", "during"):
            with self.subTest(when=when):
                dest = self.second_file_system()
                victim = self.second_file_system()  # where a rename through the link would land
                folder = os.path.join(dest, digest(big))
                if when == "before":
                    os.symlink(victim, folder)
                    code, out, err = self.export(dest, retired=False)
                else:
                    code, out, err = self.export_swapping(dest, folder, victim)
                self.assertEqual(code, 1, out + err)
                self.assertEqual(os.listdir(victim), [], "written through the link")
                self.assertIn("导出文件夹中的 %s 不是文件夹本身（是链接或其他文件），不是导出建立的：导出不会写入它"
                              % folder, err)
                self.assertEqual(os.readlink(folder), victim)
                self.assertFalse(os.path.exists(os.path.join(dest, ".quorvel-export")), "a copy was left")

    def export_swapping(self, dest, folder, victim):
        """Runs export into `dest`, stops it while its copy is being
        written, swaps `folder` for a link to `victim`, and lets it finish.
        The copy of a large file leaves time to stop it in; a run that ends
        its copy first is tried again."""
        work = os.path.join(dest, ".quorvel-export")
        for _ in range(5):
            proc = subprocess.Popen([BINARY, "export", self.pub, dest], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            stopped = False
            deadline = time.monotonic() + PATIENCE
            while proc.poll() is None and time.monotonic() < deadline:
                try:
                    copying = [n for n in os.listdir(work) if n.endswith(".tmp")]
                except FileNotFoundError:
                    copying = []
                if copying:
                    proc.send_signal(signal.SIGSTOP)
                    # Stopped with the copy still in the work folder: its
                    # rename into the digest folder is yet to come.
                    stopped = os.path.exists(os.path.join(work, copying[0]))
                    break
            if stopped:
                os.rmdir(folder)
                os.symlink(victim, folder)
            proc.send_signal(signal.SIGCONT)
            out, err = proc.communicate(timeout=PATIENCE)
            if stopped:
                return proc.returncode, out.decode(), err.decode()
            subprocess.run(["rm", "-rf", folder, work])
        self.skipTest("the export's copy was never caught while under way")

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
