#!/usr/bin/env python3
"""Tests of what the built quorvel-server leaves out of its list, and tells
the administrator: files still being written, archives that are not whole,
names a player cannot store or that are temporaries; at the start, for
files that arrive while it runs, and in the retired folder.

Usage: server_publish_test.py PATH_TO_QUORVEL_SERVER
"""
import io
import json
import os
import sys
import threading
import time
import unittest
import zipfile

from server_case import PATIENCE, ServerCase, digest, write

# A time long past, as a file moved in from elsewhere on the disk has it.
OLD = time.time() - 3600


def jar(entries, comment=b"", zip64=False):
    """A real archive of `entries` (name: bytes), compressed."""
    out = io.BytesIO()
    limit = zipfile.ZIP_FILECOUNT_LIMIT
    if zip64:
        # What an archive of more than 65535 entries gets: the ZIP64 end
        # record and its locator before the end record.
        zipfile.ZIP_FILECOUNT_LIMIT = 0
    try:
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            for name, data in entries.items():
                z.writestr(name, data)
            z.comment = comment
    finally:
        zipfile.ZIP_FILECOUNT_LIMIT = limit
    return out.getvalue()


MOD = jar({"META-INF/MANIFEST.MF": b"Manifest-Version: 1.0\n", "mod/Main.class": os.urandom(20000)})


class PublishTest(ServerCase):
    def setUp(self):
        super().setUp()
        self.old = os.path.join(self.root, "old")
        self.staging = os.path.join(self.root, "staging")
        os.mkdir(self.old)
        os.mkdir(self.staging)

    def move_in(self, folder, name, data):
        """Writes a file elsewhere on the same file system with an old time
        and moves it into `folder`, as doc/publisher.md advises."""
        staged = os.path.join(os.fsencode(self.staging), os.fsencode(name))
        write(staged, data, mtime=OLD)
        os.rename(staged, os.path.join(os.fsencode(folder), os.fsencode(name)))

    # --- settled files only ----------------------------------------------

    def test_a_file_written_slowly_in_place_is_published_once_whole(self):
        # As scp or an FTP upload over a slow link writes it: 64 KiB at a
        # time over about 4 s, into the published folder itself.
        data = jar({"big.bin": os.urandom(4 << 20)})
        server = self.start(settle=None, listed=True)  # the default settle time, 3 s
        seen, stop, first_final, polls = set(), threading.Event(), [], []

        def poll():
            while not stop.is_set():
                status, _, body = server.get("/list")
                polls.append(status)
                if status == 200:
                    for mod in json.loads(body)["mods"]:
                        if mod["name"] == "slow.jar":
                            seen.add(mod["hash"])
                            if mod["hash"] == digest(data) and not first_final:
                                first_final.append((time.monotonic(), time.time_ns()))
                time.sleep(0.02)

        poller = threading.Thread(target=poll)
        poller.start()
        chunk = 64 * 1024
        try:
            fd = os.open(os.path.join(self.pub, "slow.jar"), os.O_WRONLY | os.O_CREAT, 0o644)
            try:
                for at in range(0, len(data), chunk):
                    if at:
                        time.sleep(4 / (len(data) / chunk))
                    os.write(fd, data[at:at + chunk])
                    last_write = time.monotonic()
            finally:
                os.close(fd)
            server.wait_for_list({"mods": [{"name": "slow.jar", "hash": digest(data), "size": len(data)}], "delete": {}})
            # A few polls more: nothing else shows up after it.
            wanted, deadline = len(polls) + 5, time.monotonic() + PATIENCE
            while len(polls) < wanted and time.monotonic() < deadline and poller.is_alive():
                time.sleep(0.02)
            self.assertGreaterEqual(len(polls), wanted, "the poller stopped asking")
        finally:
            stop.set()
            poller.join()
        self.assertEqual(seen, {digest(data)}, "a digest of the file before it was whole was published")
        took = first_final[0][0] - last_write
        print("slow copy: %d writes of 64 KiB over 4 s; %d digest seen in /list; published %.2f s after "
              "the last write (settle time 3 s)" % (len(data) // chunk + 1, len(seen), took), file=sys.stderr)
        # Never before its modification time was a settle time old, by the
        # same clock the server reads.
        modified_ns = os.stat(os.path.join(self.pub, "slow.jar")).st_mtime_ns
        self.assertGreaterEqual(first_final[0][1] - modified_ns, 3 * 10**9)
        self.assertIn("未发布 slow.jar：刚被修改，等待 3 秒内不再变化", server.log_text())

    def test_files_moved_in_are_published_at_once_and_written_ones_wait(self):
        # A settle time no test waits out: what is listed did not wait for it.
        server = self.start("--retired", self.old, settle=600, listed=True)
        write(os.path.join(self.pub, "written.jar"), MOD)
        self.move_in(self.pub, "moved.jar", MOD + b"")
        self.move_in(self.old, "retired.jar", MOD)
        server.wait_for_list({"mods": [{"name": "moved.jar", "hash": digest(MOD), "size": len(MOD)}],
                              "delete": {"retired.jar": digest(MOD)}})
        server.wait_for_log("未发布 written.jar：刚被修改，等待 600 秒内不再变化")
        self.stop(server)

    # --- names -----------------------------------------------------------

    # Name, and as the log shows it when it is left out (None: listed).
    NAMES = [
        (b".hidden.jar", ".hidden.jar"),
        (b".z.jar.AbC123", ".z.jar.AbC123"),
        (b"x.jar.filepart", "x.jar.filepart"),
        (b"x.jar.part", "x.jar.part"),
        (b"x.jar.crdownload", "x.jar.crdownload"),
        (b"x.jar.tmp", "x.jar.tmp"),
        (b".x.jar.swp", ".x.jar.swp"),
        (b"y.jar~", "y.jar~"),
        (b"nul.jar", "nul.jar"),
        (b"CON", "CON"),
        (b"conin$.jar", "conin$.jar"),
        (b"CONOUT$", "CONOUT$"),
        (b"trail.", "trail."),
        (b"q?.jar", "q?.jar"),
        (b"ctl\x01.jar", "ctl\\x01.jar"),
        (b"co:lon.jar", "co:lon.jar"),
        (b"bad\xff.jar", "bad\\xFF.jar"),
        (b"My Mod-1.2.jar", None),
        (b"a&b+c.jar", None),
        ("模组.jar".encode(), None),
        (b"x.jar.disabled", None),
    ]

    def test_names_a_player_cannot_store_or_that_are_temporary_are_left_out_and_logged(self):
        want = {"mods": [{"name": name.decode(), "hash": digest(MOD), "size": len(MOD)}
                         for name, shown in self.NAMES if shown is None],
                "delete": {name.decode(): digest(MOD) for name, shown in self.NAMES if shown is None}}
        want["mods"].sort(key=lambda m: m["name"].encode())
        left_out = [shown for _, shown in self.NAMES if shown is not None]

        def lay_out():
            # The published folder last, and in it the listed names last, so
            # that the list that has them all was made with every file in.
            for folder in (self.old, self.pub):
                for name, shown in sorted(self.NAMES, key=lambda n: n[1] is None):
                    self.move_in(folder, name, MOD)

        for when in ("at the start", "while it runs"):
            with self.subTest(when):
                if when == "at the start":
                    lay_out()
                server = self.start("--retired", self.old, settle=None, listed=True)
                if when == "while it runs":
                    lay_out()
                server.wait_for_list(want)
                log = self.stop(server)[1]
                for shown in left_out:
                    for line in ("未发布 " + shown + "：", "未发布停用版本 " + shown + "："):
                        self.assertEqual(log.count(line), 1, line + "\n" + log)
                self.assertIn("已发布列表：4 个文件，4 个停用版本，%d 个文件未发布" % (2 * len(left_out)), log)
                for folder in (self.pub, self.old):
                    for name in os.listdir(os.fsencode(folder)):
                        os.remove(os.path.join(os.fsencode(folder), name))

    # --- whole archives --------------------------------------------------

    def test_archives_are_published_only_whole(self):
        commented = jar({"a.class": b"a" * 1000}, comment=b"c" * 65535)
        zip64 = jar({"a.class": b"a" * 1000, "b.class": b"b" * 1000}, zip64=True)
        self.assertIn(b"PK\x06\x06", zip64)
        files = {
            "whole.jar": MOD,
            "commented.jar": commented,
            "zip64.jar": zip64,
            "readme.jar": b"not an archive at all\n",
            "empty.jar": b"",
        }
        cuts = {
            "cut-header.jar": MOD[:4],
            "cut-entry.jar": MOD[:len(MOD) // 2],
            "cut-directory.jar": MOD[:len(MOD) - 40],
            "cut-end.jar": MOD[:len(MOD) - 1],
            "cut-comment.jar": commented[:len(commented) - 100],
            "cut-zip64.jar": zip64[:len(zip64) - 30],
        }
        for name, data in list(files.items()) + list(cuts.items()):
            write(os.path.join(self.pub, name), data, mtime=OLD)
        self.move_in(self.old, "old-whole.jar", MOD)
        self.move_in(self.old, "old-cut.jar", MOD[:1000])
        server = self.start("--retired", self.old, settle=None, listed=True)
        want = {"mods": sorted(({"name": n, "hash": digest(d), "size": len(d)} for n, d in files.items()),
                               key=lambda m: m["name"]),
                "delete": {"old-whole.jar": digest(MOD)}}
        self.assertEqual(json.loads(server.get("/list")[2]), want)

        # While it runs: cut ones moved in are left out; moved in whole
        # under the same name, they are listed.
        self.move_in(self.pub, "late.jar", MOD[:3000])
        self.move_in(self.old, "late-old.jar", MOD[:3000])
        server.wait_for_log("未发布停用版本 late-old.jar：压缩包不完整")
        self.move_in(self.pub, "cut-entry.jar", MOD)
        want["mods"].append({"name": "cut-entry.jar", "hash": digest(MOD), "size": len(MOD)})
        want["mods"].sort(key=lambda m: m["name"])
        server.wait_for_list(want)
        log = self.stop(server)[1]
        for name in list(cuts) + ["late.jar"]:
            self.assertEqual(log.count("未发布 %s：压缩包不完整" % name), 1, name + "\n" + log)
        self.assertIn("未发布停用版本 old-cut.jar：压缩包不完整", log)
        self.assertNotIn("whole.jar：", log)


if __name__ == "__main__":
    ServerCase.binary = sys.argv.pop(1)
    unittest.main()
