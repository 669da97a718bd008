"""The client under faults: a server that goes silent, runs killed at any
moment, a full disk, and two runs at once on one folder."""

import json
import re
import unittest

from harness import CLOSING
from mod_server import generated_sha256
from test_sync import ALL_UPDATED, SyncScenario, log_messages, sha

# The client's stall limit, shortened for these runs (the program's is 60 s).
STALL_MS = 1000
STALLED = "no data arrived for 1 s"
TEMPORARY = re.compile(r"\.quorvel-[0-9a-f]{16}-[1-9][0-9]*\.(part|partial)")


class FaultScenario(SyncScenario):
    def sync(self, stdin, stall_ms=STALL_MS):
        return self.run_client(stdin, base_url=self.server.url, args=[str(stall_ms)])

    def temporary_files(self):
        return [n for n in self.mods() if TEMPORARY.fullmatch(n)]


class Stalls(FaultScenario):
    def test_stalled_list_fetch_is_fatal(self):
        cases = {
            # Before the response: no response was obtained.
            "before headers": ({"delay": 30}, "错误：无法从服务器获取 mod 列表 - "),
            # Headers, then silence: the body cannot be read.
            "after headers": ({"stall_after": 0}, "错误：无法读取服务器响应 - "),
            "mid-body": ({"stall_after": 5}, "错误：无法读取服务器响应 - "),
        }
        for name, (route, prefix) in cases.items():
            with self.subTest(name):
                self.server.set_route("/list", body='{"mods":[]}', **route)
                run = self.sync(b"\n")
                url = self.server.url + "/list"
                self.assertEqual(run.stdout, f'{prefix}Get "{url}": {STALLED}'.encode() + CLOSING)
                self.assertEqual(run.status, 1)
                self.assertEqual(run.stderr, b"")

    def test_stalled_downloads_fail_alone(self):
        size = 300_000
        earlier = {"a.jar": b"a version 1", "b.jar": b"b version 1"}
        for name, data in earlier.items():
            self.write_file("mods/" + name, data)
        names = ["a.jar", "b.jar", "c.jar", "d.jar", "e.jar", "f.jar"]
        doc = {"mods": [{"name": n, "hash": generated_sha256(size, seed)}
                        for seed, n in enumerate(names, start=1)]}
        self.server.set_route("/list", body=json.dumps(doc))
        for seed, n in enumerate(names, start=1):
            route = {"generate": {"size": size, "seed": seed}}
            if n == "a.jar":
                route["stall_after"] = 100_000   # part of the body, then silence
            elif n == "b.jar":
                route["delay"] = 30              # silence before the response
            self.server.set_route("/download?file=" + n, **route)

        run = self.sync(b"y\n\n")

        self.assertTrue(run.stdout.endswith(ALL_UPDATED + CLOSING), run)
        self.assertEqual(run.status, 1)
        messages = log_messages(run.stderr)
        failures = sorted(re.sub(r"下载队列 \d：", "下载队列 #：", m) for m in messages if "错误" in m)
        self.assertEqual(failures, [
            f'下载队列 #：错误：无法下载 mod b.jar - Get "{self.server.url}/download?file=b.jar": {STALLED}',
            f'下载队列 #：错误：无法保存 mod 文件 a.jar - Get "{self.server.url}/download?file=a.jar": '
            f'{STALLED}',
        ])
        self.assertEqual(sorted(m for m in messages if m.startswith("下载完成")),
                         [f"下载完成：{n}" for n in names[2:]])
        self.assertEqual(self.mods(), names)  # no temporary file left
        for name, data in earlier.items():
            self.assertEqual(self.read(name), data)
        for seed, n in enumerate(names[2:], start=3):
            self.assertEqual(sha(self.read(n)), generated_sha256(size, seed))


if __name__ == "__main__":
    unittest.main()
