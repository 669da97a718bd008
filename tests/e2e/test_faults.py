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

from harness import (CLOSING, ON_WINDOWS, RUN_TIMEOUT, RUNNER, Scenario, client_command, client_env,
                     run_windows_tool, windows_only)
from mod_server import ModServer
from test_sync import ALL_UPDATED, SyncScenario, log_messages, sha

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
        self.assertTrue(run.stdout.endswith(ALL_UPDATED + CLOSING), run)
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
            unsafe += ["NUL.jar", "com1.txt", "CON", "a.jar.", "b.jar ", "what?.jar", "a<b.jar"]
        mods = [(name, b"bytes of " + name.encode()) for name in unsafe] + [("ok.jar", b"fine")]
        self.publish(mods=mods)
        run = self.sync(b"y\n\n")
        self.assertTrue(run.stdout.endswith(ALL_UPDATED + CLOSING), run)
        messages = log_messages(run.stderr)
        for name in unsafe:
            self.assertTrue(any(m.startswith("下载队列 ") and f"：错误：无法创建 mod 文件 {name} - " in m
                                for m in messages), (name, messages))
        fetched = [r.target for r in self.server.requests()]
        self.assertEqual(fetched, ["/list", "/download?file=ok.jar"])
        self.assertEqual(self.mods(), ["ok.jar"])
        self.assertFalse((self.workdir / "escape.jar").exists())


class FileInUse(SyncScenario):
    @windows_only("files another program holds open without sharing their deletion")
    def test_replacing_a_file_another_program_holds_open(self):
        self.write_file("mods/a.jar", b"a version 1")
        self.publish(mods=[("a.jar", b"a version 2")])
        holder = subprocess.Popen([*RUNNER, os.environ["QUORVEL_HOLD_FILE_BIN"], "mods/a.jar"],
                                  cwd=self.workdir, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.wait, RUN_TIMEOUT)
        self.addCleanup(holder.stdin.close)
        self.assertEqual(holder.stdout.readline(), b"held\n")
        start = time.monotonic()
        run = self.sync(b"y\n\n")
        waited = time.monotonic() - start
        holder.stdin.close()
        messages = log_messages(run.stderr)
        self.assertTrue(any(re.fullmatch(r"下载队列 \d：错误：无法保存 mod 文件 a\.jar - rename .+: "
                                         r"the file is in use by another program \(.+\)", m)
                            for m in messages), run)
        self.assertGreater(waited, 2, "the replacement was not retried")
        self.assertEqual(self.read("a.jar"), b"a version 1")
        self.assertEqual(self.mods(), ["a.jar"])  # the temporary file is gone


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
