"""Whole runs against a loopback mod server: fetch, inventory, removal and
download, with the exact dialogue and the log lines in their place."""

import hashlib
import json
import os
import re
import subprocess
import unittest

from harness import (CLOSING, CONFIRM_PROMPT, FOLDER_PROMPT, SETTINGS_NAME, Scenario, client_command, client_env,
                     folder_list)
from mod_server import ModServer

LOG_LINE = re.compile(rb"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n")
UP_TO_DATE = "所有 mod 都是最新的，无需更新。\n".encode()
ALL_UPDATED = "所有 mod 已更新完毕。\n".encode()


def failed_line(count):
    """The outcome line of a run in which `count` downloads failed."""
    return f"有 {count} 个 mod 下载失败，请查看上面的错误信息后重新运行本程序。\n".encode()


def sha(data):
    return hashlib.sha256(data).hexdigest()


def removal_line(*names):
    return f"以下 mod 需要删除：[{' '.join(names)}]\n".encode()


def download_list(*names):
    return "以下 mod 需要下载：\n".encode() + b"".join(f"  - {n}\n".encode() for n in names)


def log_messages(stderr):
    """The messages of the log, each line checked for its time stamp."""
    lines = stderr.splitlines(keepends=True)
    messages = []
    for line in lines:
        match = LOG_LINE.fullmatch(line)
        assert match, f"not a log line: {line!r}"
        messages.append(match.group(1).decode())
    return messages


class SyncScenario(Scenario):
    """A working directory whose settings name `mods`, and a server."""

    def setUp(self):
        super().setUp()
        self.make_dirs("mods")
        self.write_settings(b'{"mods_folder":"mods"}')
        self.server = ModServer().start()
        self.addCleanup(self.server.stop)

    def publish(self, mods=(), delete=None, files=None):
        """Serves a list naming `mods` (name, bytes) and `delete`, and serves
        the bytes of every listed file (plus `files`) for download."""
        doc = {"mods": [{"name": n, "hash": sha(b)} for n, b in mods], "delete": delete or {}}
        self.server.set_route("/list", body=json.dumps(doc))
        for name, data in list(mods) + list((files or {}).items()):
            self.server.set_route("/download?file=" + name, body=data)

    def sync(self, stdin):
        return self.run_client(stdin, base_url=self.server.url)

    def sync_merged(self, stdin):
        """Runs with standard error into the same pipe as standard output, so
        the order of dialogue and log lines shows as it happened."""
        command = client_command(os.environ["QUORVEL_CLIENT_AT_BIN"], self.server.url)
        completed = subprocess.run(command, input=stdin, cwd=self.workdir, env=client_env(),
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        return completed.returncode, completed.stdout

    def mods(self):
        return sorted(p.name for p in (self.workdir / "mods").iterdir())

    def read(self, name):
        return (self.workdir / "mods" / name).read_bytes()


class WholeRun(SyncScenario):
    """The road of one run: old.jar retired, a.jar outdated, b.jar missing."""

    def setUp(self):
        super().setUp()
        self.lay_out()

    def lay_out(self):
        self.write_file("mods/a.jar", b"a version 1")
        self.write_file("mods/old.jar", b"retired bytes")
        self.write_file("mods/mine.jar", b"the player's own")
        self.publish(mods=[("a.jar", b"a version 2"), ("b.jar", b"b version 1")],
                     delete={"old.jar": sha(b"retired bytes")})

    def test_dialogue_bytes_and_result(self):
        run = self.sync(b"y\ny\n\n")
        self.assertEqual(run.stdout,
                         removal_line("old.jar") + CONFIRM_PROMPT + download_list("a.jar", "b.jar")
                         + CONFIRM_PROMPT + ALL_UPDATED + CLOSING)
        self.assertEqual(run.status, 1)
        messages = log_messages(run.stderr)
        self.assertEqual(messages[0], "已删除 mod：old.jar")
        queued = [m for m in messages if "已加入下载队列" in m]
        self.assertEqual(queued, ["(1/2) 已加入下载队列：a.jar", "(2/2) 已加入下载队列：b.jar"])
        self.assertEqual(sorted(m for m in messages if m.startswith("下载完成")),
                         ["下载完成：a.jar", "下载完成：b.jar"])
        self.assertEqual(len(messages), 5, messages)
        self.assertEqual(self.mods(), ["a.jar", "b.jar", "mine.jar"])
        self.assertEqual(self.read("a.jar"), b"a version 2")
        self.assertEqual(self.read("b.jar"), b"b version 1")
        self.assertEqual(self.read("mine.jar"), b"the player's own")

        again = self.sync(b"\n")
        self.assertEqual(again.stdout, UP_TO_DATE + CLOSING)
        self.assertEqual(again.stderr, b"")

    def test_log_lines_fall_between_the_dialogue(self):
        status, merged = self.sync_merged(b"y\ny\n\n")
        self.assertEqual(status, 1)
        items = []
        for line in merged.splitlines(keepends=True):
            match = LOG_LINE.fullmatch(line)
            items.append(("log", match.group(1).decode()) if match else ("out", line))
        out = lambda data: [("out", line) for line in data.splitlines(keepends=True)]  # noqa: E731
        head = (out(removal_line("old.jar") + CONFIRM_PROMPT) + [("log", "已删除 mod：old.jar")]
                + out(download_list("a.jar", "b.jar") + CONFIRM_PROMPT))
        self.assertEqual(items[:len(head)], head)
        workers = items[len(head):len(head) + 4]
        self.assertEqual(sorted(workers), sorted([
            ("log", "(1/2) 已加入下载队列：a.jar"), ("log", "(2/2) 已加入下载队列：b.jar"),
            ("log", "下载完成：a.jar"), ("log", "下载完成：b.jar")]))
        self.assertLess(workers.index(("log", "(1/2) 已加入下载队列：a.jar")),
                        workers.index(("log", "(2/2) 已加入下载队列：b.jar")))
        self.assertEqual(items[len(head) + 4:], out(ALL_UPDATED + CLOSING))

    def test_declining_the_removal_still_downloads(self):
        run = self.sync(b"n\ny\n\n")
        self.assertEqual(run.stdout,
                         removal_line("old.jar") + CONFIRM_PROMPT + download_list("a.jar", "b.jar")
                         + CONFIRM_PROMPT + ALL_UPDATED + CLOSING)
        self.assertNotIn("已删除", run.stderr.decode())
        self.assertEqual(self.mods(), ["a.jar", "b.jar", "mine.jar", "old.jar"])

    def test_declining_the_download_keeps_the_removal(self):
        run = self.sync(b"y\nn\n\n")
        self.assertEqual(run.stdout,
                         removal_line("old.jar") + CONFIRM_PROMPT + download_list("a.jar", "b.jar")
                         + CONFIRM_PROMPT + CLOSING)
        self.assertEqual(log_messages(run.stderr), ["已删除 mod：old.jar"])
        self.assertEqual(self.mods(), ["a.jar", "mine.jar"])
        self.assertEqual(self.read("a.jar"), b"a version 1")

    def test_end_of_input_answers_no(self):
        run = self.sync(b"")
        self.assertEqual(run.stdout,
                         removal_line("old.jar") + CONFIRM_PROMPT + download_list("a.jar", "b.jar")
                         + CONFIRM_PROMPT + CLOSING)
        self.assertEqual(run.stderr, b"")
        self.assertEqual(self.mods(), ["a.jar", "mine.jar", "old.jar"])


class Decisions(SyncScenario):
    def test_nothing_to_do_leaves_unlisted_files_alone(self):
        self.write_file("mods/x.jar", b"x")
        self.write_file("mods/sub/y.jar", b"y")
        for body in ("{}", "null", '{"mods":null,"delete":null}'):
            with self.subTest(body=body):
                self.server.set_route("/list", body=body)
                run = self.sync(b"y\n")
                self.assertEqual(run.stdout, UP_TO_DATE + CLOSING)
                self.assertEqual(run.stderr, b"")
                self.assertEqual(self.read("x.jar"), b"x")
                self.assertEqual(self.read("sub/y.jar"), b"y")

    def test_delete_entry_with_another_digest_is_passed_over(self):
        self.write_file("mods/old.jar", b"the player changed it")
        self.publish(delete={"old.jar": sha(b"retired bytes")})
        run = self.sync(b"y\n")
        self.assertEqual(run.stdout, UP_TO_DATE + CLOSING)
        self.assertEqual(self.read("old.jar"), b"the player changed it")

    def test_same_name_same_digest_in_delete_and_mods_is_removed_not_fetched(self):
        self.write_file("mods/c.jar", b"c")
        self.publish(mods=[("c.jar", b"c")], delete={"c.jar": sha(b"c")})
        run = self.sync(b"y\n\n")
        # Nothing to download is decided from the folder before the removal.
        self.assertEqual(run.stdout, removal_line("c.jar") + CONFIRM_PROMPT + CLOSING)
        self.assertEqual(log_messages(run.stderr), ["已删除 mod：c.jar"])
        self.assertEqual(self.mods(), [])

    def test_same_name_other_digest_is_removed_then_fetched(self):
        self.write_file("mods/c.jar", b"c old")
        self.publish(mods=[("c.jar", b"c new")], delete={"c.jar": sha(b"c old")})
        run = self.sync(b"y\ny\n\n")
        self.assertEqual(run.stdout, removal_line("c.jar") + CONFIRM_PROMPT + download_list("c.jar")
                         + CONFIRM_PROMPT + ALL_UPDATED + CLOSING)
        self.assertEqual(self.read("c.jar"), b"c new")

    def test_retired_copy_only_in_a_subfolder_is_not_removed(self):
        # The file directly inside mods holds other bytes than the retired one.
        self.write_file("mods/old.jar", b"other bytes")
        self.write_file("mods/zz/old.jar", b"retired bytes")
        self.publish(delete={"old.jar": sha(b"retired bytes")})
        run = self.sync(b"y\n\n")
        self.assertEqual(run.stdout, removal_line("old.jar") + CONFIRM_PROMPT + CLOSING)
        [message] = log_messages(run.stderr)
        self.assertTrue(message.startswith("错误：无法删除 mod old.jar - "), message)
        self.assertIn("subfolder", message)
        self.assertEqual(self.read("old.jar"), b"other bytes")
        self.assertEqual(self.read("zz/old.jar"), b"retired bytes")


class FailedItems(SyncScenario):
    def test_failed_downloads_keep_the_earlier_file(self):
        self.write_file("mods/a.jar", b"a version 1")
        self.write_file("mods/b.jar", b"b version 1")
        doc = {"mods": [{"name": "a.jar", "hash": sha(b"a version 2")},
                        {"name": "b.jar", "hash": sha(b"b version 2")}]}
        self.server.set_route("/list", body=json.dumps(doc))
        self.server.set_route("/download?file=a.jar", status=404, body=b"gone")
        self.server.set_route("/download?file=b.jar", body=b"not what the list says")
        run = self.sync(b"y\n\n")
        self.assertEqual(run.stdout, download_list("a.jar", "b.jar") + CONFIRM_PROMPT + failed_line(2) + CLOSING)
        messages = log_messages(run.stderr)
        self.assertTrue(any(re.fullmatch(r"下载队列 \d：错误：无法下载 mod a\.jar - .*404.*", m)
                            for m in messages), messages)
        self.assertTrue(any(re.fullmatch(r"下载队列 \d：错误：无法保存 mod 文件 b\.jar - .*", m)
                            for m in messages), messages)
        self.assertFalse(any(m.startswith("下载完成") for m in messages), messages)
        self.assertEqual(self.mods(), ["a.jar", "b.jar"])  # no temporary file left
        self.assertEqual(self.read("a.jar"), b"a version 1")
        self.assertEqual(self.read("b.jar"), b"b version 1")

    def test_one_missing_item_among_others_is_counted(self):
        names = ["a.jar", "b.jar", "c.jar", "d.jar"]
        self.publish(mods=[(n, b"bytes of " + n.encode()) for n in names])
        self.server.set_route("/download?file=c.jar", status=404, body=b"not found")
        run = self.sync(b"y\n\n")
        self.assertEqual(run.stdout, download_list(*names) + CONFIRM_PROMPT + failed_line(1) + CLOSING)
        messages = log_messages(run.stderr)
        failures = [m for m in messages if "错误" in m]
        self.assertEqual(len(failures), 1, messages)
        self.assertRegex(failures[0], r"^下载队列 \d：错误：无法下载 mod c\.jar - .*HTTP 404")
        self.assertEqual(sorted(m for m in messages if m.startswith("下载完成")),
                         ["下载完成：a.jar", "下载完成：b.jar", "下载完成：d.jar"])
        self.assertEqual(self.mods(), ["a.jar", "b.jar", "d.jar"])

    def test_a_server_gone_after_the_list_fails_every_item(self):
        names = [f"m{i:02}.jar" for i in range(12)]
        self.write_file("mods/m00.jar", b"the earlier m00")
        doc = {"mods": [{"name": n, "hash": sha(b"bytes of " + n.encode())} for n in names]}
        # The list's connection is closed after it, so no download can reuse it.
        self.server.set_route("/list", body=json.dumps(doc), headers={"Connection": "close"})
        session = self.start_client(base_url=self.server.url)
        session.read_until(CONFIRM_PROMPT)
        self.server.stop()
        session.send(b"y\n\n")
        self.assertEqual(session.finish(), 1)
        self.assertEqual(session.stdout, download_list(*names) + CONFIRM_PROMPT + failed_line(12) + CLOSING)
        self.assertEqual(self.mods(), ["m00.jar"])
        self.assertEqual(self.read("m00.jar"), b"the earlier m00")


LOG_NAME = "Quorvel日志.txt"
BOM = b"\xef\xbb\xbf"


class RunLog(SyncScenario):
    """Quorvel日志.txt beside the settings file: what the run showed, both
    streams in the order written, after a byte-order mark; each run replaces
    the last one's, as it goes. On the road of WholeRun."""

    def setUp(self):
        super().setUp()
        WholeRun.lay_out(self)

    def log(self):
        return (self.workdir / LOG_NAME).read_bytes()

    def test_the_log_holds_the_run_as_shown_and_the_next_run_replaces_it(self):
        status, merged = self.sync_merged(b"y\ny\n\n")
        self.assertEqual(status, 1)
        self.assertIn("已删除 mod：old.jar".encode(), merged)
        self.assertEqual(self.log(), BOM + merged)
        again = self.sync(b"\n")
        self.assertEqual(self.log(), BOM + UP_TO_DATE + CLOSING)
        self.assertEqual(again.stdout, UP_TO_DATE + CLOSING)

    def test_a_killed_run_leaves_what_it_had_shown(self):
        session = self.start_client(base_url=self.server.url)
        shown = session.read_until(CONFIRM_PROMPT)
        session.process.kill()
        session.process.wait()
        self.assertEqual(self.log(), BOM + shown)

    def test_a_directory_in_its_place_changes_nothing(self):
        self.write_file(LOG_NAME + "/kept.txt", b"not the client's")
        run = self.sync(b"y\ny\n\n")
        self.assertEqual(run.stdout,
                         removal_line("old.jar") + CONFIRM_PROMPT + download_list("a.jar", "b.jar")
                         + CONFIRM_PROMPT + ALL_UPDATED + CLOSING)
        self.assertEqual(sorted(m for m in log_messages(run.stderr) if m.startswith("下载完成")),
                         ["下载完成：a.jar", "下载完成：b.jar"])
        self.assertEqual((self.workdir / LOG_NAME / "kept.txt").read_bytes(), b"not the client's")
        self.assertEqual(self.mods(), ["a.jar", "b.jar", "mine.jar"])


class LongPaths(SyncScenario):
    """A mods folder whose path is past Windows' classic limit of 260
    characters (a long user name, a long version folder): found, digested,
    cleaned and brought up to date like any other."""

    def test_whole_run_in_a_folder_over_300_characters_deep(self):
        (self.workdir / SETTINGS_NAME).unlink()  # a first run, which searches
        deep = "/".join(f"{k}-" + "版本文件夹" * 2 + "x" * 48 for k in range(5)) + "/mods"
        self.assertGreater(len(deep), 300)
        self.write_file(deep + "/old.jar", b"retired bytes")
        self.write_file(deep + "/a.jar", b"a version 1")
        self.write_file(deep + "/.quorvel-0123456789abcdef-1.part", b"left by a killed run")
        self.publish(mods=[("a.jar", b"a version 2"), ("模组.jar", b"new mod")],
                     delete={"old.jar": sha(b"retired bytes")})
        self.server.set_route("/download?file=%E6%A8%A1%E7%BB%84.jar", body=b"new mod")
        run = self.sync(b"1\ny\ny\n\n")
        self.assertTrue(run.stdout.startswith(folder_list(deep, "mods") + FOLDER_PROMPT), run)
        self.assertTrue(run.stdout.endswith(ALL_UPDATED + CLOSING), run)
        folder = self.workdir / deep
        self.assertEqual(sorted(p.name for p in folder.iterdir()), ["a.jar", "模组.jar"])
        self.assertEqual((folder / "a.jar").read_bytes(), b"a version 2")
        self.assertEqual((folder / "模组.jar").read_bytes(), b"new mod")


class FatalStages(Scenario):
    FETCH = "错误：无法从服务器获取 mod 列表 - ".encode()
    PARSE = "错误：无法解析服务器响应 - ".encode()
    HASH = "错误：无法计算文件的哈希值 - ".encode()

    def assertFatal(self, run, prefix):
        self.assertTrue(run.stdout.startswith(prefix), run)
        self.assertEqual(run.stdout.count(b"\n"), 2, run)  # message, closing text
        self.assertEndsRun(run)

    def test_unreachable_server_is_reported_before_the_folder_is_read(self):
        # The folder named in the settings does not exist: the fetch fails first.
        self.write_settings(b'{"mods_folder":"missing"}')
        with ModServer() as server:
            url = server.url
        run = self.run_client(b"\n", base_url=url)
        self.assertFatal(run, self.FETCH)
        self.assertIn(b"127.0.0.1", run.stdout)

    def test_error_page_fails_to_parse(self):
        self.make_dirs("mods")
        self.write_settings(b'{"mods_folder":"mods"}')
        with ModServer({"/list": {"status": 500, "body": "<html><body>oops</body></html>"}}) as server:
            run = self.run_client(b"\n", base_url=server.url)
        self.assertFatal(run, self.PARSE)

    def test_a_folder_path_that_is_empty_or_missing_fails_after_the_fetch(self):
        for settings in (b'{"mods_folder":""}', b"null", b'{"mods_folder":"missing"}'):
            with self.subTest(settings=settings):
                self.write_settings(settings)
                with ModServer({"/list": {"body": "{}"}}) as server:
                    run = self.run_client(b"\n", base_url=server.url)
                    self.assertEqual([r.target for r in server.requests()], ["/list"])
                self.assertFatal(run, self.HASH)

    def test_a_first_run_keeps_its_settings_when_the_fetch_fails(self):
        self.make_dirs("mods")
        with ModServer() as server:
            url = server.url
        first = self.run_client(b"1\n\n", base_url=url)
        self.assertIn(self.FETCH, first.stdout)
        self.assertEqual(self.settings_bytes(), b'{"mods_folder":"mods"}')
        later = self.run_client(b"\n", base_url=url)
        self.assertFatal(later, self.FETCH)


if __name__ == "__main__":
    unittest.main()
