#!/usr/bin/env python3
"""Download stage against curl --parallel, both fetching from one nginx.

Starts nginx (Debian's nginx-light) as a child with its own configuration,
prefix and pid file in a temporary folder, listening on a free port of
127.0.0.1. It serves /list from a file and /download?file=NAME from a folder.

1. 100 files of 10 MiB: the download stage (bench/download_bench_client,
   digest checks included) into one folder, the same with the status line
   on (its standard error a pseudo-terminal of 80 columns, which this script
   drains), and `curl --parallel --parallel-max 10` into a third, taking
   turns for a few rounds; prints every time, the medians and their ratios
   (goal: <= 1.1 against curl; the status line should cost nothing).
2. One file of 1 GiB: the download stage's time and the client process's
   peak resident memory (goal: < 64 MiB), with the status line on and with
   curl's beside it.

Usage: bench/download_bench.py [BUILD_DIR]   (default: build)
It builds download_bench_client there first, with the benchmarks turned on.
Needs nginx (Debian's nginx-light; scripts/install-deps.sh installs it).
Python standard library only; needs nginx, curl and /usr/bin/time.
"""

import fcntl
import hashlib
import json
import os
import shutil
import statistics
import struct
import subprocess
import tempfile
import termios
import threading
import time

from bench_support import (CURL_PARALLEL, built_program, env_without_proxy, load_average, nginx_version,
                           start_nginx, stop, write_curl_config)

MIB = 1 << 20
FILE_COUNT = 100
FILE_SIZE = 10 * MIB
BIG_SIZE = 1024 * MIB
ROUNDS = 5

LIST_LOCATION = "location = /list { default_type application/json; try_files /list.json =404; }"


def write_random_file(path, size, piece=16 * MIB):
    """Writes `size` random bytes and returns their SHA-256 digest text."""
    sha = hashlib.sha256()
    with open(path, "wb") as f:
        left = size
        while left:
            chunk = os.urandom(min(piece, left))
            sha.update(chunk)
            f.write(chunk)
            left -= len(chunk)
    return sha.hexdigest()


def write_list(www, mods):
    with open(os.path.join(www, "list.json"), "w") as f:
        json.dump({"mods": [{"name": n, "hash": h} for n, h in mods], "delete": {}}, f)


def fresh_folder(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


class Terminal:
    """A pseudo-terminal of 80 x 24 for a child's standard error, drained by
    a thread of this script; counts what was drawn on it."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        self.bytes = 0
        self.erasures = 0  # erase-below controls: the status line's redraws and removals
        self._tail = b""
        self._thread = threading.Thread(target=self._drain, daemon=True)
        self._thread.start()

    def _drain(self):
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:  # every writer has closed it
                return
            if not data:
                return
            self.bytes += len(data)
            both = self._tail + data
            self.erasures += both.count(b"\x1b[J") - self._tail.count(b"\x1b[J")
            self._tail = both[-2:]

    def started(self):
        os.close(self.slave)  # the child holds its own copy

    def close(self):
        self._thread.join(timeout=10)
        os.close(self.master)


def run_with_rusage(argv, env, scratch, terminal=None):
    """Runs argv; returns (wall seconds, peak RSS in KiB, exit status, stdout, stderr).
    With `terminal`, its standard error is that pseudo-terminal.

    The peak comes from /usr/bin/time: the rusage of a child forked from this
    interpreter would count the interpreter's own pages, copied at fork.
    """
    rss_path = os.path.join(scratch, "rss")
    start = time.monotonic()
    proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss_path] + argv, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=terminal.slave if terminal else subprocess.PIPE)
    if terminal:
        terminal.started()
    out, err = proc.communicate()
    wall = time.monotonic() - start
    if terminal:
        terminal.close()
    with open(rss_path) as f:
        rss = int(f.read().split()[-1])
    return wall, rss, proc.returncode, out.decode(), (err or b"").decode()


def stage_seconds(stdout, status_line):
    # "download stage: 100 of 100 files in 1.234 s (0 failed), status line off"
    for line in stdout.splitlines():
        if line.startswith("download stage:"):
            if not line.endswith("status line " + ("on" if status_line else "off")):
                raise RuntimeError("the status line was not as asked: %r" % line)
            return float(line.split(" in ")[1].split(" s")[0])
    raise RuntimeError("no timing line in client output: %r" % stdout)


def run_stage(client, base, folder, expected, env, work, status_line=False):
    """The download stage into an emptied `folder`; returns (stage seconds,
    process seconds, peak KiB, terminal or None)."""
    fresh_folder(folder)
    os.sync()
    terminal = Terminal() if status_line else None
    wall, rss, status, out, err = run_with_rusage([client, base, folder], env, work, terminal)
    if status != 0:
        raise RuntimeError("download stage failed (%d):\n%s%s" % (status, out, err))
    check_folder(folder, expected)
    return stage_seconds(out, status_line), wall, rss, terminal


def check_folder(folder, expected):
    for name, size in expected:
        path = os.path.join(folder, name)
        if os.path.getsize(path) != size:
            raise RuntimeError("%s has %d bytes, expected %d" % (path, os.path.getsize(path), size))
    extra = set(os.listdir(folder)) - {n for n, _ in expected}
    if extra:
        raise RuntimeError("unexpected entries in %s: %s" % (folder, sorted(extra)))


def curl_argv(base, names, folder, config_path):
    write_curl_config(config_path, base, [(name, os.path.join(folder, name)) for name in names])
    return CURL_PARALLEL + ["--fail", "--config", config_path]


def main():
    client = built_program("download_bench_client")
    env = env_without_proxy()

    work = tempfile.mkdtemp(prefix="quorvel-bench-")
    procs = []
    try:
        www = os.path.join(work, "www")
        files = os.path.join(www, "files")
        os.makedirs(files)
        nginx, base = start_nginx(work, www, [LIST_LOCATION])
        procs.append(nginx)
        version = nginx_version()

        print("generating %d files of %d MiB ..." % (FILE_COUNT, FILE_SIZE // MIB), flush=True)
        mods = []
        for i in range(1, FILE_COUNT + 1):
            name = "mod-%03d.jar" % i
            mods.append((name, write_random_file(os.path.join(files, name), FILE_SIZE)))
        write_list(www, mods)
        names = [n for n, _ in mods]
        expected = [(n, FILE_SIZE) for n in names]

        ours_dir = os.path.join(work, "ours")
        curl_dir = os.path.join(work, "curl")
        ours_times, ours_walls, status_times, status_drawn, curl_times = [], [], [], [], []
        print("%s on %s, %d rounds, load average %s" %
              (version, base, ROUNDS, load_average()), flush=True)
        def ours():
            stage, wall, _, _ = run_stage(client, base, ours_dir, expected, env, work)
            ours_times.append(stage)
            ours_walls.append(wall)

        def with_status_line():
            stage, _, _, terminal = run_stage(client, base, ours_dir, expected, env, work, status_line=True)
            status_times.append(stage)
            status_drawn.append((terminal.erasures, terminal.bytes))

        def theirs():
            fresh_folder(curl_dir)
            os.sync()
            wall, _, status, out, err = run_with_rusage(
                curl_argv(base, names, curl_dir, os.path.join(work, "curl.cfg")), env, work)
            if status != 0:
                raise RuntimeError("curl failed (%d):\n%s" % (status, err))
            check_folder(curl_dir, expected)
            curl_times.append(wall)

        steps = [ours, with_status_line, theirs]
        for r in range(1, ROUNDS + 1):
            # Take turns at going first, so that none always meets another's
            # write-back.
            for step in steps[r % 3:] + steps[:r % 3]:
                step()
            print("round %d: download stage %.3f s (process %.3f s), with the status line %.3f s "
                  "(%d erasures: one per redraw, two per log line; %.1f KiB drawn), curl --parallel %.3f s, "
                  "load average %s" %
                  (r, ours_times[-1], ours_walls[-1], status_times[-1], status_drawn[-1][0],
                   status_drawn[-1][1] / 1024, curl_times[-1], load_average()), flush=True)

        ours_median = statistics.median(ours_times)
        status_median = statistics.median(status_times)
        curl_median = statistics.median(curl_times)
        print("100 x 10 MiB median: download stage %.3f s, curl --parallel --parallel-max 10 %.3f s, "
              "ratio %.3f (goal <= 1.1)" % (ours_median, curl_median, ours_median / curl_median), flush=True)
        print("100 x 10 MiB median with the status line on: %.3f s, ratio to it off %.3f, to curl %.3f" %
              (status_median, status_median / ours_median, status_median / curl_median), flush=True)
        shutil.rmtree(ours_dir)
        shutil.rmtree(curl_dir)
        for name in names:
            os.remove(os.path.join(files, name))

        print("generating one file of %d MiB ..." % (BIG_SIZE // MIB), flush=True)
        big = "big.jar"
        write_list(www, [(big, write_random_file(os.path.join(files, big), BIG_SIZE))])
        big_stage, _, rss, _ = run_stage(client, base, ours_dir, [(big, BIG_SIZE)], env, work)
        big_status, _, status_rss, _ = run_stage(client, base, ours_dir, [(big, BIG_SIZE)], env, work,
                                                 status_line=True)
        shutil.rmtree(ours_dir)
        fresh_folder(curl_dir)
        os.sync()
        cwall, crss, status, _, err = run_with_rusage(curl_argv(base, [big], curl_dir,
                                                                os.path.join(work, "curl.cfg")), env, work)
        if status != 0:
            raise RuntimeError("curl failed (%d):\n%s" % (status, err))
        check_folder(curl_dir, [(big, BIG_SIZE)])
        print("1 GiB file: download stage %.3f s, client peak resident memory %.1f MiB (goal < 64 MiB); "
              "with the status line %.3f s, %.1f MiB; curl %.3f s, %.1f MiB; load average %s" %
              (big_stage, rss / 1024, big_status, status_rss / 1024, cwall, crss / 1024, load_average()),
              flush=True)
    finally:
        stop(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
