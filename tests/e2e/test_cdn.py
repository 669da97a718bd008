"""The real client and the real publisher beyond one machine, with nginx as
the CDN: a caching proxy in front of the server (the server redirecting
downloads to its own files by digest), and object storage beside it (a
static host filled by `quorvel-server export`). A file replaced the atomic
way reaches every run once the cached list is gone, and the server sends
each version's bytes once, however many players fetch it."""

import gzip
import hashlib
import http.client
import os
import re
import subprocess
import sys
import time
import unittest
import urllib.parse

from harness import CLOSING, ON_WINDOWS, Scenario
from nginx_process import PATIENCE, Nginx, caching_proxy, static_host

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from quorvel_server import QuorvelServer, server_binary  # noqa: E402

MAPS = "模组 地图.jar"
UPDATED = "所有 mod 已更新完毕。\n".encode()
UP_TO_DATE = "所有 mod 都是最新的，无需更新。\n".encode()
# A request line of the server's log: target, status, bytes sent.
LOGGED = re.compile(r'"GET (\S+) HTTP/1\.[01]" (\d{3}) (\d+) "')


def digest(data):
    return hashlib.sha256(data).hexdigest()


class BeyondOneMachine(Scenario):
    def setUp(self):
        super().setUp()
        if ON_WINDOWS and not os.environ.get("QUORVEL_SERVER_BIN"):
            self.skipTest("no quorvel-server: the Windows build has none of its own (a Linux build's is needed)")
        self.v1, self.v2, self.maps = os.urandom(300_000), os.urandom(310_000), os.urandom(200_000)
        self.published = self.workdir / "published"
        self.published.mkdir()
        self.upload("a.jar", self.v1)
        self.upload(MAPS, self.maps)
        self.players = 0

    def upload(self, name, data):
        """Publishes `data` the atomic way: written beside the folder with
        its time kept from the upload (a day old here), then moved in."""
        staging = self.workdir / ("upload-" + name)
        staging.write_bytes(data)
        past = time.time() - 86400
        os.utime(staging, (past, past))
        os.replace(staging, self.published / name)

    def start_nginx(self, name, http=(), server=()):
        nginx = Nginx(self.workdir / name, http, server)
        self.addCleanup(nginx.stop)
        return nginx

    def start_publisher(self, *options):
        server = QuorvelServer(*options, str(self.published), log_path=str(self.workdir / "server.log"), listed=True)
        self.addCleanup(server.stop)
        return server

    def new_player(self):
        """A mods folder of its own, with nothing in it yet."""
        self.players += 1
        folder = f"player-{self.players}"
        self.make_dirs(folder)
        return folder

    def sync(self, folder, url):
        """One run of the client on `folder` against `url`, every question
        answered yes; returns the run."""
        self.write_settings(('{"mods_folder":"%s"}' % folder).encode())
        run = self.run_client(b"y\ny\n\n", base_url=url)
        self.assertEndsRun(run)
        return run

    def assertSynced(self, run, folder, a_jar):
        """The run downloaded what it lacked without a failure, or found
        the folder up to date, and the folder holds these versions."""
        self.assertTrue(run.stdout.endswith(UPDATED + CLOSING) or run.stdout.endswith(UP_TO_DATE + CLOSING), run)
        self.assertNotIn("错误".encode(), run.stdout + run.stderr, run)
        mods = self.workdir / folder
        self.assertEqual((mods / "a.jar").read_bytes(), a_jar, run)
        self.assertEqual((mods / MAPS).read_bytes(), self.maps, run)

    def served(self, log):
        """{(target, status): [bytes sent, ...]} of the GET lines of the log."""
        found = {}
        for target, status, sent in LOGGED.findall(log):
            found.setdefault((target, int(status)), []).append(int(sent))
        return found

    def test_through_a_caching_proxy_each_version_leaves_the_server_once(self):
        server = self.start_publisher("--redirect-base", "/files/{sha256}/{name}", "--list-max-age", "1")
        http, locations = caching_proxy(server.port, self.workdir / "cdn")
        cdn = self.start_nginx("cdn", http, locations)

        first = [self.new_player() for _ in range(3)]
        for folder in first:
            self.assertSynced(self.sync(folder, cdn.url), folder, self.v1)

        # Replaced the atomic way. A run at once may still get the cached
        # list (up to date), or the new list with a cached redirect to the
        # old version (whose digest it then refuses): either way it keeps a
        # whole version.
        self.upload("a.jar", self.v2)
        early = self.sync(first[0], cdn.url)
        self.assertIn((self.workdir / first[0] / "a.jar").read_bytes(), (self.v1, self.v2), early)

        # Once the cache's list and redirect have expired, which the cache
        # itself shows, every run ends with the new version.
        self.wait_until_cached(cdn, self.v2)
        for folder in first + [self.new_player(), self.new_player()]:
            self.assertSynced(self.sync(folder, cdn.url), folder, self.v2)

        server.stop()
        served = self.served(server.log_text())
        for name, data in (("a.jar", self.v1), ("a.jar", self.v2), (MAPS, self.maps)):
            target = "/files/%s/%s" % (digest(data), escaped(name))
            self.assertEqual(served.get((target, 200)), [len(data)], (target, served))
        bodies = [key for key in served if key[0].startswith("/files/") and key[1] != 200]
        self.assertEqual(bodies, [], served)
        self.assertFalse([key for key in served if key[0].startswith("/download") and key[1] != 302], served)

    def wait_until_cached(self, cdn, a_jar):
        """Waits until the cache answers the client's own requests, the list
        and the download of a.jar, with the version `a_jar`."""
        want = digest(a_jar)
        host, port = "127.0.0.1", int(cdn.url.rsplit(":", 1)[1])
        deadline = time.monotonic() + PATIENCE
        while True:
            conn = http.client.HTTPConnection(host, port, timeout=PATIENCE)
            conn.request("GET", "/list", headers={"Accept-Encoding": "gzip"})
            listed = want.encode() in decoded(conn.getresponse())
            conn.request("GET", "/download?file=a.jar", headers={"Accept-Encoding": "gzip"})
            answer = conn.getresponse()
            answer.read()
            redirected = want in (answer.getheader("Location") or "")
            conn.close()
            if listed and redirected:
                return
            self.assertLess(time.monotonic(), deadline, "the cache never took the new version")
            time.sleep(0.1)

    def test_object_storage_beside_the_server_sends_every_body(self):
        storage = self.workdir / "bucket"
        self.export(storage)
        host = self.start_nginx("storage", server=static_host("/mods/", str(storage)))
        server = self.start_publisher("--redirect-base", host.url + "/mods/{sha256}/{name}")

        player = self.new_player()
        self.assertSynced(self.sync(player, server.url), player, self.v1)
        # A new version: exported (the old entry stays for lists still out
        # there), then published.
        staging = self.workdir / "staging"
        staging.mkdir()
        (staging / "a.jar").write_bytes(self.v2)
        subprocess.run([server_binary(), "export", str(staging), str(storage)], check=True,
                       capture_output=True, timeout=PATIENCE)
        self.upload("a.jar", self.v2)
        deadline = time.monotonic() + PATIENCE
        while digest(self.v2).encode() not in server.request("GET", "/list")[2]:
            self.assertLess(time.monotonic(), deadline, "the server never listed the new version")
            time.sleep(0.05)
        self.assertTrue((storage / digest(self.v1) / "a.jar").exists())
        self.assertSynced(self.sync(player, server.url), player, self.v2)

        server.stop()
        served = self.served(server.log_text())
        self.assertTrue(served, "the server logged no requests")
        for (target, status), sent in served.items():
            if target != "/list":
                self.assertEqual((target.split("?")[0], status, max(sent)), ("/download", 302, 0))
        fetched = sorted(line for line, status, _, _ in host.access_log() if status == "200")
        self.assertEqual(fetched, sorted("GET /mods/%s/%s HTTP/1.1" % (digest(d), escaped(n))
                                         for n, d in (("a.jar", self.v1), (MAPS, self.maps), ("a.jar", self.v2))))

    def export(self, storage):
        r = subprocess.run([server_binary(), "export", str(self.published), str(storage)],
                           capture_output=True, timeout=PATIENCE)
        self.assertEqual(r.returncode, 0, r)
        self.assertIn("导出完成：2 个文件".encode(), r.stdout)


def escaped(name):
    """The name as the server escapes it in a path."""
    return urllib.parse.quote(name, safe="-_.~")


def decoded(response):
    body = response.read()
    return gzip.decompress(body) if response.getheader("Content-Encoding") == "gzip" else body


if __name__ == "__main__":
    unittest.main()
