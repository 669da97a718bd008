"""The client keeps itself in step: a player's copy of the keyed test client
(renamed, as players rename it) meets a list that announces the next build
of the same source. The real publisher announces it (--client), directly
and through a caching nginx; a scripted server announces what the publisher
never would (a lower version, a body that is not the announced one, a
tampered list). Runs killed during an update always leave a whole build
under the player's name. Under Wine the running exe is really renamed aside
(it cannot be overwritten there, as on Windows)."""

import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest

from harness import CLOSING, ON_WINDOWS, RUN_TIMEOUT, Scenario, client_command, client_env
from list_signing import DAY, SIGNATURE_HEADER, sign, signed_document
from mod_server import ModServer
from nginx_process import Nginx, caching_proxy

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from quorvel_server import QuorvelServer, built_binary, server_binary  # noqa: E402

UP_TO_DATE = "所有 mod 都是最新的，无需更新。\n".encode()
UPDATED = "所有 mod 已更新完毕。\n".encode()
FAILED = "错误：无法更新 Quorvel - ".encode()
VERIFY = "错误：无法验证服务器的 mod 列表 - ".encode()
# The player's name for the program: anything but the build's own.
PLAYER_NAME = "我的 Quorvel.exe" if ON_WINDOWS else "我的-quorvel"
# A request line of the publisher's log: target, status, bytes sent.
LOGGED = re.compile(r'"GET (\S+) HTTP/1\.[01]" (\d{3}) (\d+) "')
# What an update may leave beside the program until the next start.
# What each run keeps beside its settings file, update or not.
RUN_FILES = ("Quorvel日志.txt", "Quorvel状态.json")
LEFTOVER = re.compile(r"\.quorvel-[0-9a-f]{16}-[1-9][0-9]*\.(part|partial|old)")
MOD = b"the published mod" * 100


def sha(data):
    return hashlib.sha256(data).hexdigest()


def described(path):
    """(platform, version) as `quorvel-server client-info` reads them."""
    info = subprocess.run([server_binary(), "client-info", path], capture_output=True,
                          timeout=RUN_TIMEOUT, check=True).stdout.decode()
    fields = dict(line.split("：", 1) for line in info.splitlines() if "：" in line)
    return fields["平台"], fields["版本"]


def found_line(new, old):
    return f"发现 Quorvel 新版本 {new}（当前版本 {old}），正在更新...\n".encode()


def done_line(new):
    return f"Quorvel 已更新到 {new}，下次运行时生效。\n".encode()


class SelfUpdate(Scenario):
    def setUp(self):
        super().setUp()
        if ON_WINDOWS and not os.environ.get("QUORVEL_SERVER_BIN"):
            self.skipTest("no quorvel-server: the Windows build has none of its own (a Linux build's is needed)")
        self.keyed = built_binary("QUORVEL_CLIENT_KEYED_BIN")
        self.next = built_binary("QUORVEL_CLIENT_NEXT_BIN")
        self.signing_key = os.path.join(built_binary("QUORVEL_TEST_KEY_DIR"), "built-in-1.pem")
        self.platform, self.version = described(self.keyed)
        next_platform, self.next_version = described(self.next)
        self.assertEqual(next_platform, self.platform)
        with open(self.keyed, "rb") as f:
            self.old_bytes = f.read()
        with open(self.next, "rb") as f:
            self.new_bytes = f.read()
        self.assertNotEqual(self.version, self.next_version)

    # A player: a folder with the program under the player's name, a
    # settings file and a mods folder.

    def new_player(self, folder, build=None):
        player = self.workdir / folder
        (player / "mods").mkdir(parents=True)
        (player / "Quorvel配置文件.json").write_bytes(b'{"mods_folder":"mods"}')
        self.put_program(player, build or self.keyed)
        return player

    @staticmethod
    def put_program(player, build):
        staging = player / "copying"
        shutil.copy2(build, staging)
        os.replace(staging, player / PLAYER_NAME)

    def command(self, player, url):
        return client_command(str(player / PLAYER_NAME), url)

    def run_player(self, player, url, stdin=b"y\ny\n\n"):
        done = subprocess.run(self.command(player, url), input=stdin, cwd=player, env=client_env(),
                              capture_output=True, timeout=RUN_TIMEOUT)
        self.assertEqual(done.returncode, 1, done)
        self.assertTrue(done.stdout.endswith(CLOSING), done)
        return done

    def program(self, player):
        return (player / PLAYER_NAME).read_bytes()

    def beside(self, player):
        """What lies beside the program, the program and what every run
        writes beside its settings (its log, the record of the newest list)
        excepted."""
        return sorted(p.name for p in player.iterdir() if p.name not in (PLAYER_NAME, *RUN_FILES))

    def settled(self, player):
        """Under Wine a killed program's image is let go a moment after it is
        gone; waits until the folder stops changing."""
        before, after = None, self.beside(player)
        while ON_WINDOWS and before != after:
            time.sleep(0.2)
            before, after = after, self.beside(player)
        return after

    def start_publisher(self, published, *options):
        server = QuorvelServer("--signing-key", self.signing_key, "--client", self.next, *options,
                               str(published), log_path=str(self.workdir / "server.log"), listed=True)
        self.addCleanup(server.stop)
        return server

    def publish_mod(self):
        published = self.workdir / "published"
        published.mkdir()
        staging = self.workdir / "a.jar"
        staging.write_bytes(MOD)
        hour_ago = time.time() - 3600
        os.utime(staging, (hour_ago, hour_ago))
        os.replace(staging, published / "a.jar")
        return published


class ThroughThePublisher(SelfUpdate):
    def test_a_newer_build_takes_the_programs_place_in_a_run_that_also_syncs(self):
        server = self.start_publisher(self.publish_mod())
        player = self.new_player("player")

        first = self.run_player(player, server.url)
        self.assertTrue(first.stdout.startswith(found_line(self.next_version, self.version)
                                                + done_line(self.next_version)), first)
        self.assertTrue(first.stdout.endswith(UPDATED + CLOSING), first)
        self.assertEqual(self.program(player), self.new_bytes)
        self.assertEqual((player / "mods" / "a.jar").read_bytes(), MOD)
        if ON_WINDOWS:
            # The running image could only step aside; the next start removes it.
            stepped_aside = [n for n in self.beside(player) if n.endswith(".old") and LEFTOVER.fullmatch(n)]
            self.assertEqual(len(stepped_aside), 1, self.beside(player))
        else:
            self.assertTrue(os.access(player / PLAYER_NAME, os.X_OK))

        # The next run is the new build: at its own version, nothing to do.
        second = self.run_player(player, server.url, b"\n")
        self.assertEqual(second.stdout, UP_TO_DATE + CLOSING, second)
        self.assertEqual(self.program(player), self.new_bytes)
        self.assertEqual(self.beside(player), ["Quorvel配置文件.json", "mods"])
        self.assertEqual(sorted(p.name for p in (player / "mods").iterdir()), ["a.jar"])

    def test_a_build_without_list_keys_ignores_the_announcement(self):
        server = self.start_publisher(self.publish_mod())
        player = self.new_player("player", built_binary("QUORVEL_CLIENT_AT_BIN"))
        with open(built_binary("QUORVEL_CLIENT_AT_BIN"), "rb") as f:
            unkeyed = f.read()
        run = self.run_player(player, server.url)
        self.assertNotIn("新版本".encode(), run.stdout, run)
        self.assertTrue(run.stdout.endswith(UPDATED + CLOSING), run)
        self.assertEqual(self.program(player), unkeyed)
        self.assertEqual(self.beside(player), ["Quorvel配置文件.json", "mods"])
        server.stop()
        self.assertNotIn('"GET /files/', server.log_text())

    def test_through_a_caching_cdn_twenty_players_update_and_the_origin_sends_the_build_once(self):
        server = self.start_publisher(self.publish_mod(), "--redirect-base", "/files/{sha256}/{name}",
                                      "--list-max-age", "60")
        http, locations = caching_proxy(server.port, self.workdir / "cdn")
        cdn = Nginx(self.workdir / "cdn", http, locations)
        self.addCleanup(cdn.stop)
        players = [self.new_player(f"player-{n:02d}") for n in range(1, 21)]

        # All at once: the cache lets one fetch through and the others wait for it.
        results = {}

        def run(player):
            results[player] = subprocess.run(self.command(player, cdn.url), input=b"y\ny\n\n", cwd=player,
                                             env=client_env(), capture_output=True, timeout=RUN_TIMEOUT * 3)
        threads = [threading.Thread(target=run, args=(p,)) for p in players]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for player in players:
            done = results[player]
            self.assertTrue(done.stdout.startswith(found_line(self.next_version, self.version)
                                                   + done_line(self.next_version)), (player, done))
            self.assertTrue(done.stdout.endswith(UPDATED + CLOSING), (player, done))
            self.assertEqual(self.program(player), self.new_bytes, player)
            self.assertEqual((player / "mods" / "a.jar").read_bytes(), MOD, player)

        listed = json.loads(server.get("/list")[2])["clients"][self.platform]
        server.stop()
        served = {}
        for target, status, sent in LOGGED.findall(server.log_text()):
            served.setdefault((target, int(status)), []).append(int(sent))
        build = "/files/%s/%s" % (sha(self.new_bytes), listed["name"])
        self.assertEqual(served.get((build, 200)), [len(self.new_bytes)], served)
        self.assertEqual([k for k in served if k[0] == build and k[1] != 200], [], served)


class WhatChangesNothing(SelfUpdate):
    """A scripted server announces, in a list signed with the build's key,
    what no update may come of; the program stays the file it was."""

    def setUp(self):
        super().setUp()
        self.server = ModServer().start()
        self.addCleanup(self.server.stop)

    def announce(self, version=None, hash_=None, size=None, body=None, platform=None, sign_with=True, tamper=False):
        entry = {"version": version or self.next_version, "hash": hash_ or sha(self.new_bytes),
                 "size": len(self.new_bytes) if size is None else size, "name": "quorvel.exe"}
        now = time.time()
        doc = signed_document({"mods": [], "delete": {}, "clients": {platform or self.platform: entry}}, now - 60,
                               now + DAY)
        headers = {SIGNATURE_HEADER: sign(self.signing_key, doc)} if sign_with else {}
        if tamper:
            doc = doc.replace(b'"mods": []', b'"mods":  []')
        self.server.set_route("/list", body=doc, headers=headers)
        self.server.set_route("/files/%s/quorvel.exe" % entry["hash"], body=self.new_bytes if body is None else body)

    def test_refused_with_the_program_unchanged(self):
        flipped = bytearray(self.new_bytes)
        flipped[len(flipped) // 2] ^= 1
        size = len(self.new_bytes)
        cases = {
            # (announcement, what the run prints before the list's own outcome)
            "the running version": (dict(version=self.version), b""),
            "a lower version": (dict(version="0.9.9"), b""),
            "a newer version with the running file's own digest": (dict(hash_=sha(self.old_bytes)), b""),
            "a body whose digest differs": (dict(body=bytes(flipped)), "digest mismatch"),
            "a body longer than announced": (dict(size=size - 1), str(size - 1)),
            "a body shorter than announced": (dict(size=size + 1), str(size + 1)),
            "another platform's announcement only": (dict(platform="linux-arm64" if self.platform != "linux-arm64"
                                                          else "linux-x64"), b""),
        }
        for what, (announcement, failure) in cases.items():
            with self.subTest(what):
                player = self.new_player("player-" + str(len(os.listdir(self.workdir))))
                self.announce(**announcement)
                run = self.run_player(player, self.server.url)
                if failure:
                    self.assertTrue(run.stdout.startswith(found_line(self.next_version, self.version) + FAILED), run)
                    first = run.stdout.split(b"\n", 2)[1]
                    self.assertIn(failure.encode(), first, run)
                    self.assertTrue(run.stdout.endswith(b"\n" + UP_TO_DATE + CLOSING), run)
                else:
                    self.assertEqual(run.stdout, UP_TO_DATE + CLOSING, run)
                self.assertEqual(self.program(player), self.old_bytes)
                self.assertEqual(self.beside(player), ["Quorvel配置文件.json", "mods"])

    def test_a_failure_shows_no_control_character_the_network_sent(self):
        # The status line of the build's download is no part of the signed
        # list: whoever answers there (a CDN, anyone on the way) writes it.
        player = self.new_player("player")
        self.announce()
        self.server.set_route("/files/%s/quorvel.exe" % sha(self.new_bytes), status=404,
                              reason="Not\x1b[2J\x1b]0;title\x07Found")
        run = self.run_player(player, self.server.url)
        self.assertTrue(run.stdout.startswith(found_line(self.next_version, self.version) + FAILED), run)
        first = run.stdout.split(b"\n", 2)[1]
        self.assertIn(b"HTTP 404 Not\\x1B[2J\\x1B]0;title\\x07Found", first, run)
        self.assertNotIn(b"\x1b", run.stdout, run)
        self.assertNotIn(b"\x07", run.stdout, run)
        self.assertEqual(self.program(player), self.old_bytes)

    @unittest.skipIf(ON_WINDOWS, "Wine gives a folder no access rules of its own")
    def test_a_folder_that_cannot_be_written_fails_every_run_without_harm(self):
        player = self.new_player("player")
        self.announce()
        # Read-only for the one who runs the program: a folder below Program
        # Files or a read-only share. Root writes anywhere, so root runs it
        # as nobody.
        as_nobody = (lambda: os.setuid(65534)) if os.geteuid() == 0 else None
        os.chmod(self.workdir, 0o755)
        os.chmod(player, 0o555)
        self.addCleanup(os.chmod, player, 0o755)
        for attempt in range(2):
            done = subprocess.run(self.command(player, self.server.url), input=b"\n", cwd=player, env=client_env(),
                                  capture_output=True, timeout=RUN_TIMEOUT, preexec_fn=as_nobody)
            self.assertTrue(done.stdout.startswith(found_line(self.next_version, self.version) + FAILED
                                                   + f"无法写入文件夹 {player} - ".encode()), (attempt, done))
            self.assertTrue(done.stdout.endswith(b"\n" + UP_TO_DATE + CLOSING), (attempt, done))
            self.assertEqual(self.program(player), self.old_bytes)
            self.assertEqual(self.beside(player), ["Quorvel配置文件.json", "mods"])

    def test_a_list_that_fails_its_signature_is_refused_before_any_announcement(self):
        for what, options in {"tampered": dict(tamper=True), "unsigned": dict(sign_with=False)}.items():
            with self.subTest(what):
                player = self.new_player("player-" + what)
                self.announce(**options)
                run = self.run_player(player, self.server.url)
                self.assertTrue(run.stdout.startswith(VERIFY), run)
                self.assertEqual(run.stdout.count(b"\n"), 2, run)  # the message, the closing text
                self.assertEqual(self.program(player), self.old_bytes)
                self.assertEqual(self.beside(player), ["Quorvel配置文件.json", "mods"])
        self.assertEqual([r.target for r in self.server.requests() if r.target.startswith("/files/")], [])


class KilledDuringAnUpdate(SelfUpdate):
    def test_a_run_killed_at_any_moment_leaves_a_whole_build_under_the_players_name(self):
        server = ModServer().start()
        self.addCleanup(server.stop)
        now = time.time()
        entry = {"version": self.next_version, "hash": sha(self.new_bytes), "size": len(self.new_bytes),
                 "name": "quorvel.exe"}
        doc = signed_document({"mods": [], "delete": {}, "clients": {self.platform: entry}}, now - 60, now + DAY)
        server.set_route("/list", body=doc, headers={SIGNATURE_HEADER: sign(self.signing_key, doc)})
        # The whole body in about a second, so that kills land inside it.
        server.set_route("/files/%s/quorvel.exe" % entry["hash"], body=self.new_bytes, rate=len(self.new_bytes))
        player = self.new_player("player")
        seed = random.randrange(1 << 30)
        rng = random.Random(seed)
        whole = {sha(self.old_bytes): "old", sha(self.new_bytes): "new"}
        seen = set()
        for kill in range(10):
            state = f"seed {seed}, kill {kill}"
            if self.program(player) != self.old_bytes:
                self.put_program(player, self.keyed)
            process = subprocess.Popen(self.command(player, server.url), cwd=player, env=client_env(),
                                       stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(lambda p=process: (p.poll() is None and p.kill(), p.wait()))
            process.stdin.write(b"y\ny\n\n")
            process.stdin.close()
            if kill % 2 == 0:
                # Any moment from the start.
                time.sleep(rng.uniform(0.05, 2.0))
            else:
                # A moment while the build comes in, however slowly the run got there.
                deadline = time.monotonic() + RUN_TIMEOUT
                while not [n for n in self.beside(player) if LEFTOVER.fullmatch(n)]:
                    self.assertLess(time.monotonic(), deadline, f"no update began ({state})")
                    self.assertIsNone(process.poll(), f"the run ended before it updated ({state})")
                    time.sleep(0.01)
                time.sleep(rng.uniform(0, 1.2))
            process.kill()
            process.wait()
            left = self.settled(player)
            self.assertIn(sha(self.program(player)), whole, state)
            seen.add(whole[sha(self.program(player))])
            seen.update("temporary" for n in left if LEFTOVER.fullmatch(n))
            self.assertEqual([n for n in left if not LEFTOVER.fullmatch(n)], ["Quorvel配置文件.json", "mods"], state)
        # The kills must have hit updates under way, or this tested nothing.
        self.assertIn("temporary", seen, f"no kill left a temporary file (seed {seed})")

        # Whatever the last kill left, the program under the player's name runs.
        if self.program(player) != self.old_bytes:
            self.put_program(player, self.keyed)
        run = self.run_player(player, server.url)
        self.assertTrue(run.stdout.startswith(found_line(self.next_version, self.version)
                                              + done_line(self.next_version)), run)
        self.assertEqual(self.program(player), self.new_bytes)
        again = self.run_player(player, server.url, b"\n")
        self.assertEqual(again.stdout, UP_TO_DATE + CLOSING, again)
        self.assertEqual(self.beside(player), ["Quorvel配置文件.json", "mods"])


if __name__ == "__main__":
    unittest.main()
