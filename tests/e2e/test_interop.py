"""The real client against the real publisher: a folder brought in step,
then found up to date; downloads redirected to another host also arrive; a
list the publisher signs is taken by a client with its key, and only then."""

import os
import subprocess
import sys
import time
import unittest
import urllib.parse

from harness import CLOSING, CONFIRM_PROMPT, ON_WINDOWS, Scenario, client_command
from mod_server import ModServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from quorvel_server import QuorvelServer  # noqa: E402


class RealServer(Scenario):
    def setUp(self):
        super().setUp()
        if ON_WINDOWS and not os.environ.get("QUORVEL_SERVER_BIN"):
            self.skipTest("no quorvel-server: the Windows build has none of its own (a Linux build's is needed)")
        self.write_file("published/core.jar", b"core 1.1" * 1000)
        self.write_file("published/模组 地图.jar", b"maps 2.0" * 5000)
        self.write_file("retired/extras.jar", b"extras 0.9")
        # Dated an hour back, as files moved in from elsewhere on the disk
        # are: listed at once rather than after the publisher's settle time.
        hour_ago = time.time() - 3600
        for folder in ("published", "retired"):
            for path in (self.workdir / folder).iterdir():
                os.utime(path, (hour_ago, hour_ago))
        self.write_file("client/mods/core.jar", b"core 1.0")
        self.write_file("client/mods/extras.jar", b"extras 0.9")
        self.write_file("client/mods/mine.jar", b"the player's own")
        self.client = self.workdir / "client"

    def start(self, *extra, log_path=None):
        server = QuorvelServer(*extra, "--retired", str(self.workdir / "retired"),
                               str(self.workdir / "published"), listed=True, log_path=log_path)
        self.addCleanup(server.stop)
        return server

    def run_in_client(self, stdin, url, *args):
        # The first run asks for the folder; the harness runs in workdir, so
        # run the client from the client directory through a settings file.
        (self.client / "Quorvel配置文件.json").write_bytes(b'{"mods_folder":"mods"}')
        command = client_command(os.environ["QUORVEL_CLIENT_AT_BIN"], url, *args)
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        return subprocess.run(command, input=stdin, cwd=self.client, env=env,
                              capture_output=True, timeout=60)

    def assertInStep(self):
        mods = self.client / "mods"
        self.assertEqual(sorted(p.name for p in mods.iterdir()),
                         ["core.jar", "mine.jar", "模组 地图.jar"])
        for name in ("core.jar", "模组 地图.jar"):
            self.assertEqual((mods / name).read_bytes(),
                             (self.workdir / "published" / name).read_bytes())
        self.assertEqual((mods / "mine.jar").read_bytes(), b"the player's own")

    def test_a_folder_is_brought_in_step_and_then_up_to_date(self):
        server = self.start()
        run = self.run_in_client(b"y\ny\n\n", server.url)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout,
                         "以下 mod 需要删除：[extras.jar]\n".encode() + CONFIRM_PROMPT
                         + "以下 mod 需要下载：\n  - core.jar\n  - 模组 地图.jar\n".encode()
                         + CONFIRM_PROMPT + "所有 mod 已更新完毕。\n".encode() + CLOSING)
        self.assertIn("下载完成：模组 地图.jar".encode(), run.stderr)
        self.assertInStep()
        again = self.run_in_client(b"\n", server.url)
        self.assertEqual(again.stdout, "所有 mod 都是最新的，无需更新。\n".encode() + CLOSING)

    def test_a_signed_list_is_taken_by_a_client_with_its_key_only(self):
        keys = {}
        for name in ("publisher", "other"):
            path = self.workdir / f"{name}.pem"
            made = subprocess.run([os.environ["QUORVEL_SERVER_BIN"], "keygen", str(path)],
                                  capture_output=True, timeout=60, check=True)
            keys[name] = made.stdout.decode().strip()
        server = self.start("--signing-key", str(self.workdir / "publisher.pem"), "--list-validity", "2")
        refused = self.run_in_client(b"y\ny\n\n", server.url, "--list-key=" + keys["other"])
        self.assertTrue(refused.stdout.startswith("错误：无法验证服务器的 mod 列表 - the signature does not match".encode()),
                        refused)
        self.assertEqual(sorted(p.name for p in (self.client / "mods").iterdir()), ["core.jar", "extras.jar", "mine.jar"])
        run = self.run_in_client(b"y\ny\n\n", server.url, "--list-key=" + keys["other"], "--list-key=" + keys["publisher"])
        self.assertEqual(run.returncode, 1)
        self.assertTrue(run.stdout.endswith("所有 mod 已更新完毕。\n".encode() + CLOSING), run)
        self.assertInStep()

    def test_names_that_differ_only_in_letter_case_are_not_published(self):
        """Mod.jar and mod.jar in the published folder are one file on
        Windows, where each run would download one over the other and call
        it done: neither is listed, so the player's copy stays as it is."""
        hour_ago = time.time() - 3600
        for name, data in (("Mod.jar", b"version one"), ("mod.jar", b"version two")):
            self.write_file("published/" + name, data)
            os.utime(self.workdir / "published" / name, (hour_ago, hour_ago))
        self.write_file("client/mods/mod.jar", b"the player's copy")
        server = self.start(log_path=str(self.workdir / "server.log"))
        for outcome in ("所有 mod 已更新完毕。\n", "所有 mod 都是最新的，无需更新。\n"):
            run = self.run_in_client(b"y\ny\n\n", server.url)
            self.assertTrue(run.stdout.endswith(outcome.encode() + CLOSING), run)
            self.assertNotIn(b"mod.jar", run.stdout.lower() + run.stderr.lower())
        self.assertEqual((self.client / "mods" / "mod.jar").read_bytes(), b"the player's copy")
        self.assertEqual(sorted(p.name for p in (self.client / "mods").iterdir()),
                         ["core.jar", "mine.jar", "mod.jar", "模组 地图.jar"])
        for name, other in (("Mod.jar", "mod.jar"), ("mod.jar", "Mod.jar")):
            server.wait_for_log(f"未发布 {name}：Windows 客户端会把它与 {other} 当作同一个文件")

    def test_downloads_follow_the_redirect_to_another_host(self):
        files = {name: (self.workdir / "published" / name).read_bytes()
                 for name in ("core.jar", "模组 地图.jar")}
        with ModServer() as static_host:
            for name, data in files.items():
                static_host.set_route("/files/" + urllib.parse.quote(name, safe=""), body=data)
            server = self.start("--redirect-base", static_host.url + "/files/")
            run = self.run_in_client(b"y\ny\n\n", server.url)
            fetched = sorted(r.target for r in static_host.requests())
        self.assertEqual(run.returncode, 1)
        self.assertEqual(fetched, ["/files/%E6%A8%A1%E7%BB%84%20%E5%9C%B0%E5%9B%BE.jar",
                                   "/files/core.jar"])
        self.assertInStep()


if __name__ == "__main__":
    unittest.main()
