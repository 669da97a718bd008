"""The client under faults: a server that goes silent, runs killed at any
moment, a full disk, and two runs at once on one folder."""

import json
import os
import random
import re
import resource
import signal
import subprocess
import time
import unittest

from harness import CLOSING, ON_WINDOWS, RUN_TIMEOUT, Interactive, client_command, client_env
from mod_server import generated_chunks, generated_sha256
from test_sync import ALL_UPDATED, SyncScenario, failed_line, log_messages, sha

# The client's stall limit, shortened for these runs (the program's is 60 s).
STALL_MS = 1000
STALLED = "no data arrived for 1 s"
TEMPORARY = re.compile(r"\.quorvel-[0-9a-f]{16}-[1-9][0-9]*\.(part|partial)")


def generated(size, seed):
    return b"".join(generated_chunks(size, seed))


class FaultScenario(SyncScenario):
    def sync(self, stdin, stall_ms=None, preexec_fn=None):
        """A whole run; with `stall_ms`, that stall limit instead of 60 s."""
        args = [str(stall_ms)] if stall_ms else []
        return self.run_client(stdin, base_url=self.server.url, args=args, preexec_fn=preexec_fn)

    def start(self, stdin, stderr=subprocess.PIPE):
        """Starts a run with all of its input given; stdout and stderr are pipes
        (stdout read at the end, so it must stay small)."""
        process = subprocess.Popen(
            client_command(os.environ["QUORVEL_CLIENT_AT_BIN"], self.server.url), cwd=self.workdir,
            env=client_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr)
        process.stdin.write(stdin)
        process.stdin.close()
        process.stdin = None  # so that communicate() leaves it alone
        self.addCleanup(self._reap, process)
        return process

    def kill(self, process):
        """SIGKILL, then what the killed run was doing has settled: under Wine
        the server process finishes a removal the run had started, a moment
        after the run itself is gone."""
        process.kill()
        process.wait()
        if ON_WINDOWS:
            before, after = None, self.mods()
            while before != after:
                time.sleep(0.2)
                before, after = after, self.mods()

    @staticmethod
    def _reap(process):
        if process.poll() is None:
            process.kill()
        process.wait()
        for stream in (process.stdout, process.stderr):
            if stream:
                stream.close()

    def temporary_files(self):
        return [n for n in self.mods() if TEMPORARY.fullmatch(n)]

    def publish_generated(self, names, size, rate=None, gate=None):
        """Lists `names` with generated bodies of `size` bytes (seed = position
        from 1), served at `rate` bytes per second per download, each body held
        back until the server's `gate` opens when one is named; returns the
        digests by name."""
        digests = {n: generated_sha256(size, seed) for seed, n in enumerate(names, start=1)}
        doc = {"mods": [{"name": n, "hash": digests[n]} for n in names]}
        self.server.set_route("/list", body=json.dumps(doc))
        for seed, n in enumerate(names, start=1):
            route = {"generate": {"size": size, "seed": seed}}
            if rate:
                route["rate"] = rate
            if gate:
                route["gate"] = gate
            self.server.set_route("/download?file=" + n, **route)
        return digests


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
                run = self.sync(b"\n", stall_ms=STALL_MS)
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

        run = self.sync(b"y\n\n", stall_ms=STALL_MS)

        self.assertTrue(run.stdout.endswith(failed_line(2) + CLOSING), run)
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



class Kills(FaultScenario):
    """Runs killed with SIGKILL at a random moment, then a normal run."""

    def test_killed_downloads_leave_only_whole_files(self):
        names = [f"mod-{i:02d}.jar" for i in range(30)]
        size = 2 << 20
        # Ten downloads at 4 MiB/s each: a whole run takes about 1.5 s.
        digests = self.publish_generated(names, size, rate=4 << 20)
        earlier = {n: generated(size // 2, 100 + i) for i, n in enumerate(names) if i % 2 == 0}
        earlier_digests = {n: sha(data) for n, data in earlier.items()}
        seed = random.randrange(1 << 30)
        rng = random.Random(seed)
        left_temporary = 0
        for kill in range(20):
            # The earlier state again; whatever the last kill left stays.
            for name in names:
                path = self.workdir / "mods" / name
                if name in earlier:
                    path.write_bytes(earlier[name])
                elif path.exists():
                    path.unlink()
            left_before = set(self.temporary_files())
            process = self.start(b"y\n\n", stderr=subprocess.DEVNULL)
            if kill % 2 == 0:
                # Any moment from the start: the list, the inventory, the queue.
                time.sleep(rng.uniform(0.05, 1.6))
            else:
                # A moment while downloads are under way, however slowly the
                # run got there: the server's rate keeps them going for 1.5 s
                # from the first temporary file on.
                deadline = time.monotonic() + RUN_TIMEOUT
                while not set(self.temporary_files()) - left_before:
                    self.assertLess(time.monotonic(), deadline, f"no download began (seed {seed}, kill {kill})")
                    self.assertIsNone(process.poll(), f"the run ended before it downloaded (seed {seed})")
                    time.sleep(0.01)
                time.sleep(rng.uniform(0, 1.0))
            self.kill(process)
            state = f"seed {seed}, kill {kill}"
            for name in names:
                path = self.workdir / "mods" / name
                if path.exists():
                    self.assertIn(sha(path.read_bytes()), {digests[name], earlier_digests.get(name)},
                                  f"{name} is neither whole version ({state})")
            left_temporary += len(self.temporary_files())
            self.assertEqual(set(self.mods()) - set(names) - set(self.temporary_files()), set(), state)
        # The kills must have hit downloads under way, or this tested nothing.
        self.assertGreater(left_temporary, 0, f"no kill left a temporary file (seed {seed})")

        run = self.sync(b"y\n\n")
        self.assertTrue(run.stdout.endswith(ALL_UPDATED + CLOSING), run)
        self.assertEqual(self.mods(), names, run.stderr.decode())
        for name in names:
            self.assertEqual(sha(self.read(name)), digests[name], name)
        again = self.sync(b"\n")
        self.assertEqual(again.stdout, "所有 mod 都是最新的，无需更新。\n".encode() + CLOSING)

    def test_killed_removal_leaves_each_file_whole_or_gone(self):
        retired = {f"old-{i:03d}.jar": f"retired {i} ".encode() * 50 for i in range(300)}
        self.write_file("mods/mine.jar", b"the player's own")
        self.server.set_route("/list", body=json.dumps(
            {"delete": {n: sha(data) for n, data in retired.items()}}))
        seed = random.randrange(1 << 30)
        rng = random.Random(seed)
        for kill in range(5):
            for name, data in retired.items():
                self.write_file("mods/" + name, data)
            process = self.start(b"y\n\n")
            # Killed right after the k-th removal was logged.
            k = rng.randrange(1, len(retired))
            for _ in range(k):
                line = process.stderr.readline()
                self.assertIn("已删除 mod：".encode(), line, f"seed {seed}, kill {kill}")
            self.kill(process)
            left = set(self.mods()) - {"mine.jar"}
            self.assertLessEqual(left, set(retired), f"seed {seed}, kill {kill}")
            self.assertLessEqual(len(left), len(retired) - k)
            for name in left:
                self.assertEqual(self.read(name), retired[name], f"{name} (seed {seed}, kill {kill})")
            self.assertEqual(self.read("mine.jar"), b"the player's own")

        run = self.sync(b"y\n\n")
        self.assertEndsRun(run)
        self.assertEqual(self.mods(), ["mine.jar"])


class FullDisk(FaultScenario):
    """Downloads that do not fit: a small tmpfs holding the mods folder when
    this process may mount one, otherwise a file size limit on the run (not
    under Wine, which does not pass a file size limit on as a failed write)."""

    def mount_small_disk(self):
        """A 2 MiB tmpfs at disk/ with the mods folder inside it (Wine cannot
        list a mount point itself); the folder's path, or None."""
        if os.geteuid() != 0:
            return None
        disk = self.workdir / "disk"
        disk.mkdir()
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(disk)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            return None
        self.addCleanup(subprocess.run, ["umount", "-l", str(disk)], check=False)
        (disk / "mods").mkdir()
        self.write_settings(b'{"mods_folder":"disk/mods"}')
        return "disk/mods"

    def test_downloads_that_do_not_fit(self):
        folder = self.mount_small_disk()
        if ON_WINDOWS and not folder:
            self.skipTest("not on Windows without a small disk to mount: no file size limit there")
        folder = folder or "mods"
        self.write_file(f"{folder}/a.jar", b"a version 1")
        digests = self.publish_generated(["a.jar", "b.jar"], 3 << 20)

        def small_file_limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))

        run = self.sync(b"y\n\n", preexec_fn=None if folder != "mods" else small_file_limit)

        self.assertTrue(run.stdout.endswith(failed_line(2) + CLOSING), run)
        self.assertEqual(run.status, 1)
        if ON_WINDOWS:
            cause = "(There is not enough space on the disk|Disk full)"  # Windows, Wine
        else:
            cause = "No space left on device" if folder != "mods" else "File too large"
        # The temporary file's path, as the client joins it.
        temporary = re.escape(folder + ("\\" if ON_WINDOWS else "/")) + r"\.quorvel-[^ ]*"
        failures = sorted(re.sub(r"下载队列 \d：", "下载队列 #：", m) for m in log_messages(run.stderr))
        self.assertEqual(len(failures), 4, failures)  # two queued lines, two failures
        for name, line in zip(["a.jar", "b.jar"], failures[2:]):
            self.assertRegex(line, f"^下载队列 #：错误：无法保存 mod 文件 {re.escape(name)} - write "
                                   f"{temporary}: {cause}$")
        self.assertEqual(sorted(os.listdir(self.workdir / folder)), ["a.jar"])
        self.assertEqual((self.workdir / folder / "a.jar").read_bytes(), b"a version 1")
        self.assertNotIn(sha(b"a version 1"), digests.values())


class TwoRuns(FaultScenario):
    """Two windows open on one folder: a second run starts while the first
    downloads. Neither takes the other's temporary files for leftovers."""

    def test_second_run_leaves_the_first_runs_files(self):
        names = [f"mod-{i:02d}.jar" for i in range(12)]
        size = 1 << 20
        # Every body waits until the second run has taken its inventory and
        # asked to download, so that it starts while the first run's
        # temporary files are there, however slowly either run goes.
        digests = self.publish_generated(names, size, gate="second run asked")
        stale = ".quorvel-0123456789abcdef-7.part"
        lookalikes = [".quorvel-0123456789abcdef-7.part.bak", ".quorvel-0123456789ABCDEF-7.part",
                      ".quorvel-0123456789abcdef-07.part", "quorvel-0123456789abcdef-7.part"]
        for name in [stale] + lookalikes:
            self.write_file("mods/" + name, b"left before")

        first = self.start(b"y\n\n")
        deadline = time.monotonic() + RUN_TIMEOUT
        while not set(self.temporary_files()) - {stale}:
            self.assertLess(time.monotonic(), deadline, "the first run made no temporary file")
            self.assertIsNone(first.poll(), "the first run ended before it downloaded")
            time.sleep(0.01)
        second = self.start(b"y\n\n")
        asked = Interactive(second).read_until("以下 mod 需要下载：\n".encode())
        self.server.open_gate("second run asked")

        for process in (first, second):
            out, err = process.communicate(timeout=RUN_TIMEOUT)
            out = (asked if process is second else b"") + out
            self.assertEqual(process.returncode, 1)
            self.assertTrue(out.endswith(ALL_UPDATED + CLOSING), out)
            messages = log_messages(err)
            self.assertEqual([m for m in messages if "错误" in m], [])
            finished = [m for m in messages if m.startswith("下载完成")]
            queued = [m for m in messages if "已加入下载队列" in m]
            self.assertEqual(len(finished), len(queued))
            self.assertEqual(len(queued), len(names), messages)

        self.assertEqual(self.mods(), sorted(names + lookalikes))
        for name in names:
            self.assertEqual(sha(self.read(name)), digests[name], name)
        for name in lookalikes:
            self.assertEqual(self.read(name), b"left before")


if __name__ == "__main__":
    unittest.main()
