#!/usr/bin/env python3
"""quorvel-server against nginx: ten parallel downloads of the same files.

Generates 100 files of 10 MiB in a temporary folder and publishes that one
folder twice: with quorvel-server, and with nginx (Debian's nginx-light) as a
child process with its own configuration, prefix and pid file, serving
/download?file=NAME from the folder. Both listen on free ports of 127.0.0.1.
Then, alternating for a few rounds, `curl --parallel --parallel-max 10`
fetches all 100 files from each (bodies discarded, so that the servers'
work is what differs); every status and size is checked. Prints every time,
the medians and their ratio (goal: quorvel-server <= 1.2 x nginx).

Usage: bench/server_bench.py [BUILD_DIR]   (default: build)
Needs nginx: scripts/install-deps.sh --bench installs it.
Python standard library only; needs nginx and curl on PATH.
"""

import os
import re
import statistics
import subprocess
import tempfile
import shutil
import time

from bench_support import (CURL_PARALLEL, built_program, env_without_proxy, load_average, nginx_version,
                           start_nginx, stop, write_curl_config)

MIB = 1 << 20
FILE_COUNT = 100
FILE_SIZE = 10 * MIB
ROUNDS = 5


def start_server(binary, folder, log):
    proc = subprocess.Popen([binary, "--listen", "127.0.0.1:0", folder], stdout=subprocess.PIPE, stderr=log)
    line = proc.stdout.readline().decode()
    m = re.search(r":(\d+)，", line)
    if not m:
        proc.kill()
        raise RuntimeError("quorvel-server did not start: %r" % line)
    return proc, int(m.group(1))


def fetch_all(base, names, work):
    """Runs curl over every name, ten at a time; returns the wall time."""
    config = os.path.join(work, "curl.cfg")
    write_curl_config(config, base, [(name, "/dev/null") for name in names])
    argv = CURL_PARALLEL + ["--write-out", "%{http_code} %{size_download}\\n", "--config", config]
    start = time.monotonic()
    r = subprocess.run(argv, capture_output=True, text=True, env=env_without_proxy())
    wall = time.monotonic() - start
    results = r.stdout.split("\n")[:-1]
    want = "200 %d" % FILE_SIZE
    if r.returncode != 0 or len(results) != len(names) or any(x != want for x in results):
        raise RuntimeError("curl from %s failed (%d): %s %s" % (base, r.returncode, r.stderr, results[:5]))
    return wall


def main():
    binary = built_program("quorvel-server")

    work = tempfile.mkdtemp(prefix="quorvel-server-bench-")
    procs = []
    try:
        files = os.path.join(work, "files")
        os.makedirs(files)
        print("generating %d files of %d MiB ..." % (FILE_COUNT, FILE_SIZE // MIB), flush=True)
        block = os.urandom(FILE_SIZE)
        names = []
        for i in range(1, FILE_COUNT + 1):
            name = "mod-%03d.jar" % i
            with open(os.path.join(files, name), "wb") as f:
                f.write(i.to_bytes(4, "big") + block[4:])
            names.append(name)

        nginx, nginx_base = start_nginx(work, work)
        procs.append(nginx)

        log = open(os.path.join(work, "server.log"), "wb")
        server, server_port = start_server(binary, files, log)
        procs.append(server)
        server_base = "http://127.0.0.1:%d" % server_port

        version = nginx_version()
        # Warm the page cache so that neither side pays for the first read.
        fetch_all(nginx_base, names, work)
        print("%s on %s, quorvel-server on %s, %d rounds, load average %s" %
              (version, nginx_base, server_base, ROUNDS, load_average()),
              flush=True)
        ours, theirs = [], []
        for r in range(1, ROUNDS + 1):
            ours.append(fetch_all(server_base, names, work))
            theirs.append(fetch_all(nginx_base, names, work))
            print("round %d: quorvel-server %.3f s, nginx %.3f s" % (r, ours[-1], theirs[-1]), flush=True)
        a, b = statistics.median(ours), statistics.median(theirs)
        total = FILE_COUNT * FILE_SIZE / MIB
        print("median: quorvel-server %.3f s (%.0f MiB/s), nginx %.3f s (%.0f MiB/s)" %
              (a, total / a, b, total / b))
        print("ratio quorvel-server / nginx: %.2f (goal <= 1.2)" % (a / b))
    finally:
        stop(procs, seconds=20)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
