#!/usr/bin/env python3
"""Tests of the built quorvel-server announcing client builds (--client):
the refusals at the start (no signing key, a file that is no client, two
for one platform, a client without the publisher's key), what a running
server announces and serves and logs and counts, a replacement moved in
being announced, and client-info. The clients are the test builds of this
tree: QUORVEL_CLIENT_AT_BIN (no keys), QUORVEL_CLIENT_KEYED_BIN (two keys,
whose private halves are in QUORVEL_TEST_KEY_DIR) and
QUORVEL_CLIENT_NEXT_BIN (the same at the next version).

Usage: server_clients_test.py PATH_TO_QUORVEL_SERVER
"""
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

from server_case import PATIENCE, ServerCase, digest, write
from quorvel_server import built_binary  # noqa: E402 (found through the path server_case adds)


class ClientsTest(ServerCase):
    def setUp(self):
        super().setUp()
        self.keyed = built_binary("QUORVEL_CLIENT_KEYED_BIN")
        self.next = built_binary("QUORVEL_CLIENT_NEXT_BIN")
        self.keyless = built_binary("QUORVEL_CLIENT_AT_BIN")
        # A key the test builds trust, owner-only as the server wants it.
        self.key = os.path.join(self.root, "list-key.pem")
        shutil.copyfile(os.path.join(built_binary("QUORVEL_TEST_KEY_DIR"), "built-in-1.pem"), self.key)
        os.chmod(self.key, 0o600)
        write(os.path.join(self.pub, "a.jar"), b"a mod", mtime=time.time() - 3600)

    def run_server(self, *args):
        return subprocess.run([self.binary, *args], capture_output=True, timeout=PATIENCE)

    def test_clients_that_would_update_nobody_or_lock_everyone_out_are_refused_at_the_start(self):
        stranger = os.path.join(self.root, "stranger.pem")
        self.assertEqual(self.run_server("keygen", stranger).returncode, 0)
        text = os.path.join(self.root, "notes.txt")
        write(text, b"not a program")
        cases = {
            "no signing key": ([], [self.next], f"错误：无法公布客户端 {self.next} - 需要 --signing-key"),
            "the publisher itself": ([self.key], [self.binary],
                                     f"错误：无法公布客户端 {self.binary} 不是 Quorvel 客户端（文件中没有客户端的自述）"),
            "a text file": ([self.key], [text], f"错误：无法公布客户端 {text} 不是 Quorvel 客户端"),
            "two for one platform": ([self.key], [self.next, self.keyed],
                                     f"错误：无法公布客户端 {self.keyed} - 它与 {self.next} 同为 linux-x64 平台的客户端"),
            "not the publisher's key": ([stranger], [self.next],
                                        f"错误：无法公布客户端 {self.next} - 这个客户端不信任本服务器的签名密钥"),
            "no keys at all": ([self.key], [self.keyless],
                               f"错误：无法公布客户端 {self.keyless} - 这个客户端构建时没有列表公钥"),
        }
        for what, (key, clients, message) in cases.items():
            with self.subTest(what):
                args = ["--listen", "127.0.0.1:0"] + (["--signing-key", key[0]] if key else [])
                for client in clients:
                    args += ["--client", client]
                done = self.run_server(*args, self.pub)
                self.assertEqual(done.returncode, 1, done)
                self.assertIn(message, done.stderr.decode(), done)
                self.assertEqual(done.stdout, b"", "it started listening")

    def test_an_announced_client_is_listed_served_logged_counted_and_followed(self):
        clients = os.path.join(self.root, "clients")
        os.mkdir(clients)
        announced = os.path.join(clients, "quorvel")
        shutil.copyfile(self.next, announced)
        os.utime(announced, (time.time() - 3600, time.time() - 3600))  # no digest of a recent write to re-check
        next_bytes = open(self.next, "rb").read()
        server = self.start("--signing-key", self.key, "--client", announced, "--metrics-listen", "127.0.0.1:0",
                            listed=True)
        listed = json.loads(server.get("/list")[2])
        self.assertEqual(listed["clients"], {"linux-x64": {"version": "1.0.1", "hash": digest(next_bytes),
                                                           "size": len(next_bytes), "name": "quorvel"}})
        self.assertEqual(listed["mods"], [{"name": "a.jar", "hash": digest(b"a mod"), "size": 5}])
        status, headers, body = server.get(f"/files/{digest(next_bytes)}/quorvel")
        self.assertEqual((status, headers["cache-control"]), (200, "public, max-age=31536000, immutable"))
        self.assertTrue(body == next_bytes, "other bytes")
        # Not a mod: no download by its name.
        self.assertEqual(server.get("/download?file=quorvel")[0], 404)
        server.wait_for_log(f"公布客户端 {announced}：linux-x64 1.0.1，服务器 localhost:25555")
        server.wait_for_log("客户端 linux-x64 1.0.1，有效期至 ")
        metrics = self.metrics(server)
        self.assertIn('quorvel_announced_client_info{platform="linux-x64",version="1.0.1"} 1', metrics)

        # Another build moved in, its time kept from where it was made: the
        # list announces it, and the old digest is no longer served.
        upload = os.path.join(self.root, "upload")
        shutil.copyfile(self.keyed, upload)
        os.utime(upload, (time.time() - 3600, time.time() - 3600))
        keyed_bytes = open(self.keyed, "rb").read()
        moved = time.monotonic()
        os.replace(upload, announced)
        expected = {**listed, "clients": {"linux-x64": {"version": "1.0.0", "hash": digest(keyed_bytes),
                                                        "size": len(keyed_bytes), "name": "quorvel"}}}
        deadline = time.monotonic() + PATIENCE
        while True:
            now = json.loads(server.get("/list")[2])
            if now.get("clients") == expected["clients"]:
                break
            self.assertLess(time.monotonic(), deadline, now)
            time.sleep(0.02)
        print(f"\nthe replacement was announced {time.monotonic() - moved:.2f} s after the move")
        self.assertEqual(server.get(f"/files/{digest(next_bytes)}/quorvel")[0], 404)

        # Something that is no client moved in: left out, and said so.
        write(upload, b"no program", mtime=time.time() - 3600)
        os.replace(upload, announced)
        server.wait_for_log(f"未公布客户端 {announced}：不是 Quorvel 客户端")
        deadline = time.monotonic() + PATIENCE
        while "clients" in json.loads(server.get("/list")[2]):
            self.assertLess(time.monotonic(), deadline, "still announced")
            time.sleep(0.02)

    def metrics(self, server):
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", server.metrics_port, timeout=PATIENCE)
        try:
            conn.request("GET", "/metrics")
            return conn.getresponse().read().decode()
        finally:
            conn.close()

    def test_client_info_says_what_a_file_is_without_running_it(self):
        done = self.run_server("client-info", self.next)
        self.assertEqual(done.returncode, 0, done)
        out = done.stdout.decode()
        next_bytes = open(self.next, "rb").read()
        for line in ("平台：linux-x64", "版本：1.0.1", "服务器：localhost:25555", f"SHA-256：{digest(next_bytes)}",
                     f"大小：{len(next_bytes)} 字节", "列表公钥（DER 的 SHA-256 指纹）："):
            self.assertIn(line + "\n", out)
        self.assertEqual(out.count("\n  "), 2, out)  # two fingerprints
        keyless = self.run_server("client-info", self.keyless).stdout.decode()
        self.assertIn("列表公钥：无（不检查列表的签名，也不会自我更新）\n", keyless)
        refused = self.run_server("client-info", self.binary)
        self.assertEqual(refused.returncode, 1)
        self.assertEqual(refused.stderr.decode(), f"错误：{self.binary} 不是 Quorvel 客户端（文件中没有客户端的自述）\n")


if __name__ == "__main__":
    ServerCase.binary = sys.argv.pop(1)
    unittest.main()
