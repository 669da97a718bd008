"""Bad input and faults over a whole run: what the server sends wrong, names
that must never become files, links in the mods folder, and the requests
as they go out. Every platform refuses or survives these the same way; no
half-written or temporary file is ever left behind."""

import json
import os
import re
import socket
import struct
import subprocess
import threading
import time
import unittest

from harness import (CLOSING, CONFIRM_PROMPT, ON_WINDOWS, RUN_TIMEOUT, RUNNER, Scenario, client_command,
                     client_env, run_windows_tool, windows_only)
from mod_server import ModServer
from test_sync import (ALL_UPDATED, SyncScenario, download_list, failed_line, log_messages, removal_line,
                       sha)

FETCH = "错误：无法从服务器获取 mod 列表 - ".encode()
READ = "错误：无法读取服务器响应 - ".encode()
PARSE = "错误：无法解析服务器响应 - ".encode()


class BrokenList(Scenario):
    """A list the client cannot use ends the run at the fetch, folder untouched."""

    def setUp(self):
        super().setUp()
        self.write_file("mods/a.jar", b"a")
        self.write_settings(b'{"mods_folder":"mods"}')

    def test_each_fault_has_its_message(self):
        cases = {
            "not JSON": ({"body": "<html>oops</html>"}, PARSE),
            "trailing text": ({"body": '{"mods":[]} x'}, PARSE),
            "wrong type": ({"body": '{"mods":[{"name":7,"hash":"x"}]}'}, PARSE),
            "delete as an array": ({"body": '{"delete":["a.jar"]}'}, PARSE),
            "byte-order mark": ({"body_base64": "77u/e30="}, PARSE),
            "body cut off": ({"body": '{"mods":[]}', "cut_after": 4}, READ),
            "broken gzip": ({"body": "{}", "gzip_broken": True}, READ),
            "no response at all": ({"close": True}, FETCH),
            "ten redirects": ({"redirects": 10, "to": "/end"}, FETCH),
        }
        for what, (route, prefix) in cases.items():
            with self.subTest(what), ModServer({"/list": route, "/end": {"body": "{}"}}) as server:
                run = self.run_client(b"\n", base_url=server.url)
                self.assertTrue(run.stdout.startswith(prefix), run)
                if prefix != PARSE:  # a transfer failure names the request
                    self.assertIn(f'Get "{server.url}/list": '.encode(), run.stdout)
                self.assertEqual(run.stdout.count(b"\n"), 2, run)  # message, closing text
                self.assertEndsRun(run)
                self.assertEqual(sorted(os.listdir(self.workdir / "mods")), ["a.jar"])

    def test_a_status_page_is_named_by_its_status(self):
        # What the publisher answers until its first list is ready, and a
        # page longer than the 200 characters the message quotes.
        starting = "正在计算文件的哈希值，请稍后再试\n"
        cases = {
            "starting": ({"status": 503, "body": starting},
                         "HTTP 503 Service Unavailable: 正在计算文件的哈希值，请稍后再试\\x0A"),
            "a long page": ({"status": 404, "body": "页" * 150 + "x" * 100},
                            "HTTP 404 Not Found: " + "页" * 150 + "x" * 50 + "..."),
        }
        for what, (route, cause) in cases.items():
            with self.subTest(what), ModServer({"/list": route}) as server:
                run = self.run_client(b"\n", base_url=server.url)
                self.assertEqual(run.stdout, PARSE + cause.encode() + CLOSING)
                self.assertEndsRun(run)

    def test_nine_redirects_and_gzip_still_give_the_list(self):
        with ModServer({"/list": {"redirects": 9, "to": "/real"},
                        "/real": {"body": "{}", "gzip": True}}) as server:
            run = self.run_client(b"\n", base_url=server.url)
        self.assertEqual(run.stdout, "所有 mod 都是最新的，无需更新。\n".encode() + CLOSING)


class BoundedList(Scenario):
    """The list is held whole in memory before anything can check it, so a
    body past 64 MiB (decoded: gzip counts as what it inflates to) ends the
    fetch, and the client's memory does not grow with what a server sends."""

    LIMIT = 64 << 20
    TOO_LARGE = "the list is larger than 64 MiB, the most this program takes"

    def setUp(self):
        super().setUp()
        self.write_file("mods/a.jar", b"a")
        self.write_settings(b'{"mods_folder":"mods"}')

    def run_measured(self, url):
        """(stdout, status, peak resident bytes) of one run."""
        process = subprocess.Popen(client_command(os.environ["QUORVEL_CLIENT_AT_BIN"], url), cwd=self.workdir,
                                   env=client_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(process.stdout.close)
        process.stdin.write(b"\n")
        process.stdin.close()
        reader = threading.Thread(target=lambda: setattr(self, "_out", process.stdout.read()))
        reader.start()
        reader.join(RUN_TIMEOUT)
        if reader.is_alive():
            process.kill()
            self.fail("the client did not end in time")
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        return self._out, process.returncode, usage.ru_maxrss * 1024

    def test_a_body_past_the_limit_ends_the_fetch_with_memory_bounded(self):
        with ModServer({"/list": {"body": "{}"}}) as server:
            _, _, baseline = self.run_measured(server.url)
        cases = {
            "an endless body": {"generate": {"size": 4 << 30}, "chunked": True},
            "an endless gzip body": {"gzip_zeros": 4 << 30},
            "a body announced past the limit": {"generate": {"size": self.LIMIT + 1}},
        }
        for what, route in cases.items():
            with self.subTest(what), ModServer({"/list": route}) as server:
                stdout, status, peak = self.run_measured(server.url)
                self.assertEqual(stdout, READ + f'Get "{server.url}/list": {self.TOO_LARGE}'.encode() + CLOSING)
                self.assertEqual(status, 1)
                self.assertLess(peak - baseline, self.LIMIT + (32 << 20), f"peak {peak}, at rest {baseline}")
                self.assertEqual(sorted(os.listdir(self.workdir / "mods")), ["a.jar"])

    def test_a_body_of_exactly_the_limit_is_read(self):
        body = b"{}" + b" " * (self.LIMIT - 2)
        for route in ({"body": body}, {"body": body, "gzip": True}):
            with self.subTest(gzip=bool(route.get("gzip"))), ModServer({"/list": route}) as server:
                run = self.run_client(b"\n", base_url=server.url)
                self.assertEqual(run.stdout, "所有 mod 都是最新的，无需更新。\n".encode() + CLOSING)


class BadItems(SyncScenario):
    """Per-item faults are logged; the earlier file stays and no temporary
    file is left."""

    def test_cut_off_broken_and_mismatched_bodies(self):
        names = ["cut.jar", "gzip.jar", "wrong.jar", "good.jar"]
        for name in names:
            self.write_file(f"mods/{name}", b"earlier " + name.encode())
        doc = {"mods": [{"name": n, "hash": sha(b"new " + n.encode())} for n in names]}
        self.server.set_route("/list", body=json.dumps(doc))
        self.server.set_route("/download?file=cut.jar", body=b"new cut.jar", cut_after=3)
        self.server.set_route("/download?file=gzip.jar", body=b"new gzip.jar", gzip_broken=True)
        self.server.set_route("/download?file=wrong.jar", body=b"something else")
        self.server.set_route("/download?file=good.jar", body=b"new good.jar", gzip=True, chunked=True)
        run = self.sync(b"y\n\n")
        self.assertTrue(run.stdout.endswith(failed_line(3) + CLOSING), run)
        messages = log_messages(run.stderr)
        for name in ("cut.jar", "gzip.jar", "wrong.jar"):
            self.assertTrue(any(re.fullmatch(rf"下载队列 \d：错误：无法保存 mod 文件 {re.escape(name)} - .+", m)
                                for m in messages), messages)
            self.assertEqual(self.read(name), b"earlier " + name.encode())
        self.assertIn("下载完成：good.jar", messages)
        self.assertEqual(self.read("good.jar"), b"new good.jar")
        self.assertEqual(self.mods(), sorted(names))

    def test_names_that_must_not_become_files_are_refused_unfetched(self):
        unsafe = ["../escape.jar", "sub/x.jar", "c:x.jar", ""]
        if ON_WINDOWS:
            # Windows would open a device or drop the last character.
            unsafe += ["NUL.jar", "com1.txt", "CON", "CONIN$", "conout$.jar", "a.jar.", "b.jar ", "what?.jar",
                       "a<b.jar"]
        mods = [(name, b"bytes of " + name.encode()) for name in unsafe] + [("ok.jar", b"fine")]
        self.publish(mods=mods)
        run = self.sync(b"y\n\n")
        self.assertTrue(run.stdout.endswith(failed_line(len(unsafe)) + CLOSING), run)
        messages = log_messages(run.stderr)
        for name in unsafe:
            self.assertTrue(any(m.startswith("下载队列 ") and f"：错误：无法创建 mod 文件 {name} - " in m
                                for m in messages), (name, messages))
        fetched = [r.target for r in self.server.requests()]
        self.assertEqual(fetched, ["/list", "/download?file=ok.jar"])
        self.assertEqual(self.mods(), ["ok.jar"])
        self.assertFalse((self.workdir / "escape.jar").exists())

    def test_a_body_is_taken_only_at_its_listed_size(self):
        """Anyone on the way can send a body without end for a mod of 27
        bytes: it is abandoned once it passes them, and one that is shorter,
        or announced at another length, fails as well."""
        mods = {"long.jar": b"a mod of exactly 27 bytes..", "short.jar": b"27 bytes, and ten of them..",
                "announced.jar": b"announced as 40 MiB, 27 ...", "good.jar": b"the one that is as listed.."}
        for name in mods:
            self.write_file(f"mods/{name}", b"earlier " + name.encode())
        doc = {"mods": [{"name": n, "hash": sha(b), "size": len(b)} for n, b in mods.items()]}
        self.assertEqual({m["size"] for m in doc["mods"]}, {27})
        self.server.set_route("/list", body=json.dumps(doc))
        # 40 MiB of it, chunked, so that nothing announces how much comes.
        self.server.set_route("/download?file=long.jar", generate={"size": 40 << 20}, chunked=True)
        self.server.set_route("/download?file=short.jar", body=mods["short.jar"][:10], chunked=True)
        self.server.set_route("/download?file=announced.jar", generate={"size": 40 << 20})
        self.server.set_route("/download?file=good.jar", body=mods["good.jar"], gzip=True)
        run = self.sync(b"y\n\n")
        self.assertTrue(run.stdout.endswith(failed_line(3) + CLOSING), run)
        messages = log_messages(run.stderr)
        url = self.server.url + "/download?file="
        expected = {
            "long.jar": f'无法保存 mod 文件 long.jar - Get "{url}long.jar": '
                        "the body is longer than the 27 bytes the list names",
            "short.jar": f'无法保存 mod 文件 short.jar - Get "{url}short.jar": the body holds 10 bytes, the list names 27',
            "announced.jar": f'无法下载 mod announced.jar - Get "{url}announced.jar": '
                             "the response announces 41943040 bytes, the list names 27",
        }
        for name, says in expected.items():
            self.assertTrue(any(re.fullmatch(r"下载队列 \d：错误：" + re.escape(says), m) for m in messages),
                            (says, messages))
            self.assertEqual(self.read(name), b"earlier " + name.encode())
        self.assertIn("下载完成：good.jar", messages)
        self.assertEqual(self.read("good.jar"), mods["good.jar"])
        self.assertEqual(self.mods(), sorted(mods))

    def test_names_windows_takes_for_one_file_are_refused(self):
        """Mod.jar and mod.jar are one file on Windows (and on a FAT or NTFS
        drive anywhere): each run would download both over each other and
        call it done. Every such name is refused; the rest goes on."""
        self.write_file("mods/mod.jar", b"the player's copy")
        mods = [("Mod.jar", b"version one"), ("mod.jar", b"version two"), ("MOD.JAR", b"version three"),
                ("\u041c\u043e\u0434.jar", b"cyrillic upper"), ("\u043c\u043e\u0434.jar", b"cyrillic lower"),
                ("ok.jar", b"fine")]
        self.publish(mods=mods)
        run = self.sync(b"y\n\n")
        self.assertTrue(run.stdout.endswith(failed_line(len(mods) - 1) + CLOSING), run)
        messages = log_messages(run.stderr)
        for name, _ in mods[:-1]:
            self.assertTrue(any(re.fullmatch(rf"下载队列 \d：错误：无法创建 mod 文件 {re.escape(name)} - the list also "
                                             r'names ".+", which differs only in letter case: .+', m)
                                for m in messages), (name, messages))
        self.assertIn("下载完成：ok.jar", messages)
        self.assertEqual([r.target for r in self.server.requests()], ["/list", "/download?file=ok.jar"])
        self.assertEqual(self.read("mod.jar"), b"the player's copy")
        self.assertEqual(self.mods(), ["mod.jar", "ok.jar"])


class NetworkText(SyncScenario):
    """Text that came from the network (a reason phrase, a header, a name in
    the list, a body that does not parse) reaches the player's console with
    its control characters escaped: it can neither forge a line, set the
    window's title nor hide what follows."""

    CONTROLS = re.compile(rb"[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]")

    def assertNoControls(self, run):
        for stream in (run.stdout, run.stderr):
            self.assertIsNone(self.CONTROLS.search(stream), stream)

    def test_a_reason_phrase_and_a_name_are_shown_escaped(self):
        forged = "下载完成：a.jar".encode().decode("latin-1")
        reason = "Not Found\x1b[2K\r2026/12/16 05:15:39 " + forged + "\x1b]0;pwned\x07\x1b[8m"
        name = "e\x1b[2Jvil.jar"
        self.publish(mods=[("a.jar", b"a"), (name, b"evil")])
        self.server.set_route("/download?file=e%1B%5B2Jvil.jar", body=b"evil")
        self.server.set_route("/download?file=a.jar", status=404, reason=reason, body=b"gone")
        run = self.sync(b"y\n\n")
        self.assertNoControls(run)
        self.assertIn("  - e\\x1B[2Jvil.jar\n".encode(), run.stdout)
        messages = log_messages(run.stderr)
        [failure] = [m for m in messages if "a.jar - " in m]
        self.assertIn(r"HTTP 404 Not Found\x1B[2K\x0D2026/12/16 05:15:39 ", failure)
        self.assertTrue(failure.endswith(r"\x1B]0;pwned\x07\x1B[8m"), failure)
        # Windows cannot store the name; elsewhere it is a name like another.
        done = "下载完成：e\\x1B[2Jvil.jar"
        self.assertEqual(done in messages, not ON_WINDOWS, messages)

    def test_failures_of_the_list_are_shown_escaped(self):
        cases = {
            # The JSON reader's words quote what it read: an 8-bit CSI.
            "a body that does not parse": ({"body_base64": "m1szMW0="}, PARSE, r"\x9B"),
        }
        if ON_WINDOWS:
            # WinHTTP's backend names a content coding it does not know.
            cases["a content coding of another kind"] = (
                {"body": "{}", "headers": {"Content-Encoding": "x\x1b]0;t\x07"}}, READ, r"x\x1B]0;t\x07")
        for what, (route, prefix, shown) in cases.items():
            with self.subTest(what):
                self.server.set_route("/list", **route)
                run = self.sync(b"\n")
                self.assertTrue(run.stdout.startswith(prefix), run)
                self.assertIn(shown.encode(), run.stdout)
                self.assertNoControls(run)


HELD_HEADING = "以下 mod 文件正被其他程序使用：".encode()
HELD_PROMPT = "请关闭游戏或这些程序，然后按 Enter 键继续...\n".encode()
# A holder the system names; Wine's Restart Manager names none.
HOLDER_LINE = re.compile("  - .+（进程 [0-9]+）\n".encode())


class FileInUse(SyncScenario):
    """Files another program holds open without sharing their deletion, as
    a running game holds its mods: the player is asked to close it before
    anything is touched, and a file held later fails its item."""

    def hold(self, path, share="read-write"):
        """Holds `path` open with `share` (see tests/windows/hold_file.cc)
        until release() ends the holder."""
        holder = subprocess.Popen([*RUNNER, os.environ["QUORVEL_HOLD_FILE_BIN"], path, share],
                                  cwd=self.workdir, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.wait, RUN_TIMEOUT)
        self.addCleanup(holder.stdin.close)
        self.assertEqual(holder.stdout.readline(), b"held\n")
        return holder

    @staticmethod
    def release(holder):
        holder.stdin.close()
        holder.wait(RUN_TIMEOUT)

    def assertHeldBlock(self, text, names):
        """`text` is one notice naming `names`, then any holders, then its prompt."""
        heading = HELD_HEADING + f"[{' '.join(names)}]\n".encode()
        self.assertTrue(text.startswith(heading) and text.endswith(HELD_PROMPT), text)
        holders = text[len(heading):len(text) - len(HELD_PROMPT)]
        self.assertEqual(b"".join(HOLDER_LINE.findall(holders)), holders, text)

    @windows_only("files another program holds open without sharing their deletion")
    def test_the_player_is_asked_to_close_what_holds_the_files(self):
        self.write_file("mods/a.jar", b"a version 1")
        self.write_file("mods/old.jar", b"retired bytes")
        self.write_file("mods/c.jar", b"c version 1")
        self.publish(mods=[("a.jar", b"a version 2"), ("c.jar", b"c version 2")],
                     delete={"old.jar": sha(b"retired bytes")})
        # One holder lets others only read, one also write, as Java does;
        # the third shares deletion too, and so is in nobody's way.
        holders = [self.hold("mods/a.jar", "read"), self.hold("mods/old.jar"), self.hold("mods/c.jar", "all")]
        session = self.start_client(base_url=self.server.url)
        first = session.read_until(HELD_PROMPT)
        self.assertHeldBlock(first, ["old.jar", "a.jar"])
        # Enter while they still hold the files: the same notice again.
        session.send(b"\n")
        second = session.read_until(HELD_PROMPT, count=2)[len(first):]
        self.assertHeldBlock(second, ["old.jar", "a.jar"])
        for holder in holders:
            self.release(holder)
        session.send(b"\n")
        session.read_until(CONFIRM_PROMPT)
        session.send(b"y\n")
        session.read_until(CONFIRM_PROMPT, count=2)
        session.send(b"y\n\n")
        self.assertEqual(session.finish(), 1)
        self.assertEqual(session.stdout[len(first) + len(second):],
                         removal_line("old.jar") + CONFIRM_PROMPT + download_list("a.jar", "c.jar") + CONFIRM_PROMPT
                         + ALL_UPDATED + CLOSING)
        self.assertEqual(self.mods(), ["a.jar", "c.jar"])
        self.assertEqual(self.read("a.jar"), b"a version 2")

    @windows_only("files another program holds open without sharing their deletion")
    def test_at_end_of_input_the_run_goes_on_without_asking_again(self):
        self.write_file("mods/a.jar", b"a version 1")
        self.publish(mods=[("a.jar", b"a version 2")])
        self.hold("mods/a.jar", "read")
        run = self.sync(b"\n")  # one Enter while it is held, then the input ends
        blocks, rest = run.stdout.rsplit(HELD_PROMPT, 1)
        self.assertEqual(blocks.count(HELD_PROMPT), 1, run)
        first, second = (block + HELD_PROMPT for block in blocks.split(HELD_PROMPT))
        self.assertHeldBlock(first, ["a.jar"])
        self.assertHeldBlock(second, ["a.jar"])
        # The questions that follow answer no at end of input, as always.
        self.assertEqual(rest, download_list("a.jar") + CONFIRM_PROMPT + CLOSING)
        self.assertEqual(run.stderr, b"")
        self.assertEqual(self.read("a.jar"), b"a version 1")

    @windows_only("files another program holds open without sharing their deletion")
    def test_a_file_held_after_the_check_fails_its_item_and_is_counted(self):
        self.write_file("mods/a.jar", b"a version 1")
        self.publish(mods=[("a.jar", b"a version 2"), ("b.jar", b"b version 1")])
        with open(self.workdir / "stderr", "wb") as stderr:
            session = self.start_client(base_url=self.server.url, stderr=stderr)
            session.read_until(CONFIRM_PROMPT)
            self.hold("mods/a.jar")
            start = time.monotonic()
            session.send(b"y\n\n")
            self.assertEqual(session.finish(), 1)
            waited = time.monotonic() - start
        self.assertEqual(session.stdout, download_list("a.jar", "b.jar") + CONFIRM_PROMPT + failed_line(1) + CLOSING)
        messages = log_messages((self.workdir / "stderr").read_bytes())
        self.assertTrue(any(re.fullmatch(r"下载队列 \d：错误：无法保存 mod 文件 a\.jar - rename .+: "
                                         r"the file is in use by another program \(.+\)", m)
                            for m in messages), messages)
        self.assertIn("下载完成：b.jar", messages)
        self.assertGreater(waited, 2, "the replacement was not retried")
        self.assertEqual(self.read("a.jar"), b"a version 1")
        self.assertEqual(self.mods(), ["a.jar", "b.jar"])


class Links(SyncScenario):
    """Links in the mods folder: never followed by the walk, and a link at a
    destination is replaced, its target left alone."""

    def test_link_at_the_destination_is_replaced(self):
        self.write_file("elsewhere/target.jar", b"not mine to change")
        os.symlink("../elsewhere/target.jar", self.workdir / "mods" / "a.jar")
        self.publish(mods=[("a.jar", b"a version 2")])
        run = self.sync(b"y\n\n")
        self.assertIn("下载完成：a.jar", log_messages(run.stderr))
        self.assertFalse((self.workdir / "mods" / "a.jar").is_symlink())
        self.assertEqual(self.read("a.jar"), b"a version 2")
        self.assertEqual((self.workdir / "elsewhere" / "target.jar").read_bytes(), b"not mine to change")

    def test_linked_folders_are_not_entered(self):
        # Wine shows a link to a folder as a reparse point, as Windows shows
        # a junction; looked at by itself (the walk's root), its own handle
        # tells no reparse tag at all (0), which is still a link. It is not
        # walked into: it is an entry to digest, and reading a folder fails
        # the inventory, on every platform alike.
        self.write_file("elsewhere/old.jar", b"retired bytes")
        self.publish(mods=[], delete={"old.jar": sha(b"retired bytes")})
        for link, folder in (("mods/linked", "mods"), ("linked-mods", "linked-mods")):
            with self.subTest(link=link):
                os.symlink(os.path.relpath(self.workdir / "elsewhere", (self.workdir / link).parent),
                           self.workdir / link)
                self.write_settings(b'{"mods_folder":"%s"}' % folder.encode())
                run = self.sync(b"y\n\n")
                self.assertTrue(run.stdout.startswith("错误：无法计算文件的哈希值 - ".encode()), run)
                self.assertIn(os.path.basename(link).encode(), run.stdout)
                self.assertEndsRun(run)
                self.assertEqual((self.workdir / "elsewhere" / "old.jar").read_bytes(), b"retired bytes")


class Requests(SyncScenario):
    """What goes out: the same request line, escaping and headers as the
    Linux build; the environment's proxy is honoured."""

    def test_request_lines_and_headers(self):
        self.publish(mods=[("模组 1.jar", b"x"), ("a&b+c.jar", b"y")])
        self.server.set_route("/download?file=%E6%A8%A1%E7%BB%84+1.jar", body=b"x")
        self.server.set_route("/download?file=a%26b%2Bc.jar", body=b"y")
        run = self.sync(b"y\n\n")
        self.assertTrue(run.stdout.endswith(ALL_UPDATED + CLOSING), run)
        requests = self.server.requests()
        self.assertEqual(sorted(r.line for r in requests),
                         ["GET /download?file=%E6%A8%A1%E7%BB%84+1.jar HTTP/1.1",
                          "GET /download?file=a%26b%2Bc.jar HTTP/1.1", "GET /list HTTP/1.1"])
        # WinHTTP adds "Connection: Keep-Alive" by itself; nothing else differs.
        allowed = {"host", "accept", "accept-encoding"} | ({"connection"} if ON_WINDOWS else set())
        for r in requests:
            self.assertLessEqual({name.lower() for name, _ in r.headers}, allowed, r)
            self.assertEqual(r.header("Accept-Encoding"), "gzip")
            self.assertEqual(r.header("Accept"), "*/*")

    def test_proxy_from_the_environment(self):
        self.publish(mods=[])
        with ModServer({"/list": {"body": '{"mods":[{"name":"p.jar","hash":"%s"}]}' % sha(b"p")},
                        "/download?file=p.jar": {"body": b"p"}}) as proxy:
            for variable in ("http_proxy", "HTTP_PROXY"):
                with self.subTest(variable):
                    self.write_settings(b'{"mods_folder":"mods"}')
                    run = self.run_client(b"y\n\n", base_url="http://mods.example.invalid:25555",
                                          env={variable: proxy.url})
                    self.assertTrue(run.stdout.endswith(ALL_UPDATED + CLOSING), run)
                    self.assertIn("下载完成：p.jar", log_messages(run.stderr), run)
                    self.assertEqual(self.read("p.jar"), b"p")
                    (self.workdir / "mods" / "p.jar").unlink()
            lines = [r.line for r in proxy.requests()]
            self.assertIn("GET http://mods.example.invalid:25555/list HTTP/1.1", lines)
            # no_proxy names the host: straight there, which cannot be reached.
            run = self.run_client(b"\n", base_url="http://mods.example.invalid:25555",
                                  env={"http_proxy": proxy.url, "no_proxy": "example.invalid"})
            self.assertTrue(run.stdout.startswith(FETCH), run)
            self.assertEqual(len(proxy.requests()), len(lines))

    def test_connections_are_reused(self):
        files = [(f"m{i:02}.jar", f"mod {i}".encode()) for i in range(30)]
        self.publish(mods=files)
        run = self.sync(b"y\n\n")
        self.assertTrue(run.stdout.endswith(ALL_UPDATED + CLOSING), run)
        self.assertEqual(len(self.server.requests()), 31)
        # Ten workers at once need at most ten connections (and the list's).
        self.assertLessEqual(self.server.connections, 11)

    def test_credentials_are_never_shown(self):
        with ModServer() as closed:
            address = f"127.0.0.1:{closed.port}"
        cases = [
            ({"http_proxy": f"http://quser:s3cretpw@{address}"}, "http://mods.example.invalid:25555"),
            ({}, f"http://quser:s3cretpw@{address}"),
        ]
        for env, url in cases:
            with self.subTest(env=env, url=url):
                run = self.run_client(b"\n", base_url=url, env=env)
                self.assertTrue(run.stdout.startswith(FETCH), run)
                self.assertNotIn(b"quser", run.stdout)
                self.assertNotIn(b"s3cret", run.stdout)
                # The cause is in words, not only a number.
                cause = run.stdout.split(b'": ', 1)[1].split(b"\n")[0]
                self.assertRegex(cause.decode(), r"[A-Za-z]{3}")

    def test_proxy_refusing_the_tunnel_is_no_response(self):
        # An https address through the proxy asks it for a tunnel first; its
        # refusal is not the server's response.
        for reply in (b"HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nforbidden",
                      b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"):
            with self.subTest(reply=reply.split(b"\r\n")[0]):
                listener = socket.create_server(("127.0.0.1", 0))
                listener.settimeout(RUN_TIMEOUT)
                requests = []

                def answer_once():
                    try:
                        conn, _ = listener.accept()
                    except OSError:
                        return
                    with conn:
                        data = b""
                        while b"\r\n\r\n" not in data:
                            piece = conn.recv(4096)
                            if not piece:
                                break
                            data += piece
                        requests.append(data)
                        conn.sendall(reply)

                thread = threading.Thread(target=answer_once)
                thread.start()
                proxy = f"http://127.0.0.1:{listener.getsockname()[1]}"
                try:
                    run = self.run_client(b"\n", base_url="https://mods.example.invalid",
                                          env={"http_proxy": proxy, "https_proxy": proxy})
                finally:
                    thread.join()
                    listener.close()
                self.assertTrue(requests and requests[0].startswith(b"CONNECT mods.example.invalid:443 "), requests)
                self.assertTrue(run.stdout.startswith(FETCH), run)

    @windows_only("the user's proxy settings in the registry")
    def test_system_proxy_when_the_environment_names_none(self):
        # What the Internet Options dialogue stores: a manual proxy, with
        # loopback bypassed so that other scenarios running meanwhile in the
        # same Wine prefix still reach their servers directly.
        key = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"
        with ModServer({"/list": {"body": "{}"}}) as proxy:
            server = f"127.0.0.1:{proxy.port}".encode()
            bypass = b"127.0.0.1;localhost"
            blob = (struct.pack("<IIII", 0x46, 1, 0x03, len(server)) + server
                    + struct.pack("<I", len(bypass)) + bypass + struct.pack("<I", 0) + bytes(32))
            run_windows_tool("reg", "add", key, "/v", "DefaultConnectionSettings", "/t", "REG_BINARY",
                             "/d", blob.hex(), "/f")
            self.addCleanup(run_windows_tool, "reg", "delete", key, "/v", "DefaultConnectionSettings", "/f")
            run = self.run_client(b"\n", base_url="http://mods.example.invalid:25555")
            self.assertEqual(run.stdout, "所有 mod 都是最新的，无需更新。\n".encode() + CLOSING)
            self.assertEqual([r.line for r in proxy.requests()],
                             ["GET http://mods.example.invalid:25555/list HTTP/1.1"])


if __name__ == "__main__":
    unittest.main()
