#!/usr/bin/env python3
"""What a caching proxy in front of quorvel-server takes off it.

100 client runs (the real client, each a new player with an empty mods
folder, ten at a time as players arrive together) straight against the
server, and 100 through nginx caching in front of it with the server
redirecting downloads to its own files by digest
(`--redirect-base '/files/{sha256}/{name}'`). For each: the bytes the
server sent (from its request log) per run, its requests per run, and the
whole time of the 100 runs. The reference, straight to the server, is run
in the same go; the figures are printed side by side.

Usage: bench/cdn_bench.py [BUILD_DIR]   (default: build)
It builds quorvel-server and quorvel_client_at there first, with the
benchmarks turned on.
Needs nginx (Debian's nginx-light; scripts/install-deps.sh installs it).
Python standard library only.
"""

import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from bench_support import built_program, env_without_proxy, load_average, nginx_version  # noqa: E402
from nginx_process import Nginx, caching_proxy  # noqa: E402
from quorvel_server import QuorvelServer  # noqa: E402

MIB = 1 << 20
FILES = 20
FILE_SIZE = MIB // 2
RUNS = 100
AT_ONCE = 10
# The server's request lines of the players' requests (the start's HEAD
# polls left out): target, status, bytes sent.
LOGGED = re.compile(r'"GET (\S+) HTTP/1\.[01]" (\d{3}) (\d+) "')


def served(server):
    """(body bytes, requests) in the log of a stopped server."""
    found = LOGGED.findall(server.log_text())
    return sum(int(n) for *_, n in found), len(found)


def player_run(client, url, work, number):
    """One player's first run: folder asked for by a settings file, every
    question answered yes; the folder is removed afterwards."""
    home = os.path.join(work, "player-%d" % number)
    os.makedirs(os.path.join(home, "mods"))
    with open(os.path.join(home, "Quorvel配置文件.json"), "w") as f:
        f.write('{"mods_folder":"mods"}')
    run = subprocess.run([client, url], input=b"y\ny\n\n", cwd=home, capture_output=True,
                         env=env_without_proxy(), timeout=300)
    ok = "所有 mod 已更新完毕。".encode() in run.stdout and "错误".encode() not in run.stderr
    count = len(os.listdir(os.path.join(home, "mods")))
    shutil.rmtree(home)
    return ok and count == FILES


def runs(client, url, work):
    """RUNS player runs, AT_ONCE at a time; (seconds, failed runs)."""
    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
        outcomes = list(pool.map(lambda n: player_run(client, url, work, n), range(RUNS)))
    return time.monotonic() - start, outcomes.count(False)


def main():
    server_binary = built_program("quorvel-server")
    client = built_program("quorvel_client_at")
    work = tempfile.mkdtemp(prefix="quorvel-cdn-bench-")
    try:
        published = os.path.join(work, "published")
        os.makedirs(published)
        past = time.time() - 86400
        for i in range(FILES):
            path = os.path.join(published, "mod-%02d.jar" % i)
            with open(path, "wb") as f:
                f.write(os.urandom(FILE_SIZE))
            os.utime(path, (past, past))
        print("cdn_bench: %d runs (%d at a time), each a new player fetching %d files of %d KiB; %s; load %s"
              % (RUNS, AT_ONCE, FILES, FILE_SIZE // 1024, nginx_version(), load_average()), flush=True)

        rows = []
        straight = QuorvelServer(published, log_path=os.path.join(work, "straight.log"), binary=server_binary,
                                 listed=True)
        seconds, failed = runs(client, straight.url, work)
        straight.stop()
        rows.append(("straight to the server", seconds, failed, *served(straight)))

        behind = QuorvelServer("--redirect-base", "/files/{sha256}/{name}", "--list-max-age", "10", published,
                               log_path=os.path.join(work, "behind.log"), binary=server_binary, listed=True)
        http, locations = caching_proxy(behind.port, os.path.join(work, "cdn"))
        cdn = Nginx(os.path.join(work, "cdn"), http, locations)
        try:
            seconds, failed = runs(client, cdn.url, work)
        finally:
            cdn.stop()
            behind.stop()
        rows.append(("through the caching nginx", seconds, failed, *served(behind)))

        print("%-28s %10s %12s %14s %14s %12s" % ("", "whole time", "failed runs", "server KiB/run",
                                                 "requests/run", "bytes ratio"))
        reference = rows[0][3]
        for name, seconds, failed, sent, requests in rows:
            print("%-28s %9.2fs %12d %14.1f %14.2f %12.4f" % (name, seconds, failed, sent / RUNS / 1024,
                                                            requests / RUNS, sent / reference))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
