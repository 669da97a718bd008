#!/usr/bin/env python3
"""quorvel-server against nginx on this machine, in the same run.

Sections (all by default, or the ones named after the build folder):

  many       N slow downloads (128 KiB/s each) of an 8 MiB file plus M idle
             keep-alive connections, N = 300, 1000 and M = 1000, 5000 (and
             300 slow downloads of an 8 GiB file, to show memory does not
             follow file size): the worst of 10 fresh GET /list + small
             download probes meanwhile, resident memory, and whether every
             slow download delivered the right bytes. Goal: worst probe
             under 0.25 s, none lost, under 256 MiB.
  stop       seconds from SIGTERM to exit with 1,000 slow downloads and
             5,000 idle connections open. Goal: within a second.
  list       GET /list of 500 and 5,000 files with wrk -t2 -c50, plain and
             gzip, against nginx serving the same bytes as a static file
             (gzip compressed on the fly). Goal: ratio >= 1.0.
  downloads  curl --parallel-max 10 fetching 100 files of 10 MiB. Goal:
             quorvel-server / nginx time <= 1.0.
  scan       time to the first complete /list of a new folder of 2,000
             files (10 GiB), against openssl dgst -sha256 over the same
             files, one process per core.
  restart    time from the start to the first /list of all 200 files of a
             5 GiB folder with the digest cache, against a start without
             it, each with the folder's files out of the page cache (each
             file's pages dropped; --drop-caches drops the machine's whole
             page cache instead, as root); the 503 window of a restart
             (SIGTERM to the first 200), READY=1, the bytes the server read
             (/proc/PID/io) and what of the folder's files came back into
             the page cache (fincore). Goal: within 1 s whatever the size,
             reading no file content. Needs 5.5 GiB free where it works.

Usage: bench/server_bench.py [BUILD_DIR] [SECTION...] [--drop-caches]   (default: build, all)
It builds quorvel-server there first, with the benchmarks turned on.
Needs nginx and wrk: scripts/install-deps.sh --bench installs them; curl.
Raises its own open-file limit to the hard limit (the servers inherit it).
Python standard library only. The machine's load average is printed beside
each figure: other work on it makes every figure noisier.
"""

import hashlib
import http.client
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from bench_support import (CURL_PARALLEL, built_program, env_without_proxy, load_average, nginx_version,
                           raise_open_file_limit, resident_kib, start_nginx, stop, write_curl_config)

MIB = 1 << 20
HERE = os.path.dirname(os.path.abspath(__file__))
SECTIONS = ["many", "stop", "list", "downloads", "scan", "restart"]


def start_server(binary, folder, log, *extra):
    # The files are written just before the server starts: waiting for them
    # to settle would only add the settle time to every figure.
    proc = subprocess.Popen([binary, "--listen", "127.0.0.1:0", "--settle-seconds", "0", *extra, folder],
                            stdout=subprocess.PIPE, stderr=log)
    line = proc.stdout.readline().decode()
    m = re.search(r":(\d+)，", line)
    if not m:
        proc.kill()
        raise RuntimeError("quorvel-server did not start: %r" % line)
    return proc, int(m.group(1))


def wait_listed(port, seconds=600):
    """Seconds until /list answers 200 (quorvel-server answers 503 until its
    first digests are done)."""
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-I", "-w", "%{http_code}",
                            "http://127.0.0.1:%d/list" % port], capture_output=True, text=True,
                           env=env_without_proxy())
        if r.stdout == "200":
            return time.monotonic() - start
        time.sleep(0.05)
    raise RuntimeError("no list after %d s" % seconds)


def write_files(folder, count, size, prefix="mod"):
    """`count` files of `size` bytes that differ in their first bytes."""
    os.makedirs(folder, exist_ok=True)
    block = os.urandom(size)
    names = []
    for i in range(1, count + 1):
        name = "%s-%04d.jar" % (prefix, i)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(i.to_bytes(4, "big") + block[4:])
        names.append(name)
    return names


class Servers:
    """quorvel-server and nginx publishing the same folder `files` under `work`."""

    def __init__(self, binary, work, nginx_connections=256, locations=()):
        self.work = work
        self.files = os.path.join(work, "files")
        self.binary = binary
        self.nginx_connections = nginx_connections
        self.locations = locations
        self.procs = []

    def start_ours(self):
        log = open(os.path.join(self.work, "server.log"), "ab")
        proc, port = start_server(self.binary, self.files, log)
        self.procs.append(proc)
        wait_listed(port)
        return proc, port

    def start_nginx(self):
        proc, base = start_nginx(self.work, self.work, self.locations, connections=self.nginx_connections)
        self.procs.append(proc)
        return proc, int(base.rsplit(":", 1)[1])

    def stop(self, proc):
        stop([proc], seconds=20)
        self.procs.remove(proc)

    def stop_all(self):
        stop(self.procs, seconds=20)
        self.procs = []


# --- many ------------------------------------------------------------------

def probe(port):
    """Seconds for a fresh GET /list plus a fresh small download (curl's own
    timing, process start-up left out); None when one failed."""
    total = 0.0
    for target in ["/list", "/download?file=small.jar"]:
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "30", "-w", "%{http_code} %{time_total}",
                            "http://127.0.0.1:%d%s" % (port, target)], capture_output=True, text=True,
                           env=env_without_proxy())
        parts = r.stdout.split()
        if len(parts) != 2 or parts[0] != "200":
            return None
        total += float(parts[1])
    return total


def run_many(port, pid, with_children, slow, idle, big, big_size, big_sha, wait=True):
    argv = [sys.executable, os.path.join(HERE, "slow_clients.py"), str(port), str(slow), str(idle),
            str(128 * 1024), "/download?file=" + big, str(big_size), big_sha, "/download?file=small.jar"]
    if not wait:
        argv.append("--no-wait")
    load = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True, env=env_without_proxy())
    ready = json.loads(load.stdout.readline())
    probes, rss = [], 0
    for _ in range(10):
        probes.append(probe(port))
        rss = max(rss, resident_kib(pid, with_children))
        time.sleep(0.5)
    outcome = json.loads(load.stdout.readline())
    load.wait()
    return ready, probes, rss, outcome


def list_location(work):
    """nginx's /list: the bytes of list.json in `work`, gzip on the fly when asked."""
    return ("location = /list { alias %s/list.json; default_type application/json; "
            "gzip on; gzip_types application/json; }" % work)


def copy_list(port, work):
    """Keeps quorvel-server's /list in `work`/list.json for nginx; returns it."""
    body = subprocess.run(["curl", "-s", "http://127.0.0.1:%d/list" % port], capture_output=True,
                          env=env_without_proxy()).stdout
    with open(os.path.join(work, "list.json"), "wb") as f:
        f.write(body)
    return body


def download_files(work):
    """The folder of the slow-download sections: an 8 MiB big.jar the slow
    players fetch and the small.jar the probes fetch. Returns the folder
    and big.jar's digest."""
    files = os.path.join(work, "files")
    os.makedirs(files)
    big = os.urandom(8 * MIB)
    with open(os.path.join(files, "big.jar"), "wb") as f:
        f.write(big)
    with open(os.path.join(files, "small.jar"), "wb") as f:
        f.write(b"small" * 200)
    return files, hashlib.sha256(big).hexdigest()


def bench_many(binary, work):
    files, sha = download_files(work)
    write_files(files, 500, 10)  # a list of realistic length
    servers = Servers(binary, work, nginx_connections=8000, locations=[list_location(work)])
    print("\n== many players: slow downloads at 128 KiB/s + idle keep-alive connections", flush=True)
    print("%-30s %-15s %10s %8s %10s %s" % ("load", "server", "worst (s)", "RSS MiB", "idle held", "downloads"))
    huge_size = 8 << 30
    cases = [(300, 1000, "big.jar"), (300, 5000, "big.jar"), (1000, 1000, "big.jar"), (1000, 5000, "big.jar"),
             (300, 0, "huge.jar")]
    try:
        for slow, idle, name in cases:
            if name == "huge.jar" and not os.path.exists(os.path.join(files, name)):
                # Sparse: no disk used; only held, to show memory does not follow file size.
                with open(os.path.join(files, name), "wb") as f:
                    f.truncate(huge_size)
            for which in ("quorvel-server", "nginx"):
                proc, port = servers.start_ours() if which == "quorvel-server" else servers.start_nginx()
                if which == "quorvel-server":
                    copy_list(port, work)
                wait = name == "big.jar"
                ready, probes, rss, outcome = run_many(port, proc.pid, which == "nginx", slow, idle, name,
                                                       8 * MIB if wait else huge_size, sha, wait)
                worst = "lost" if None in probes else "%.3f" % max(probes)
                delivered = ("%d/%d right" % (outcome["ok"], slow)) if wait else "held 15 s, not awaited"
                label = "%d slow (%s) + %d idle" % (slow, "8 MiB" if wait else "8 GiB", idle)
                print("%-30s %-15s %10s %8.1f %10s %s   [load %s]" %
                      (label, which, worst, rss / 1024, "%d/%d" % (ready["idle"], idle), delivered, load_average()),
                      flush=True)
                if ready["errors"] or outcome["errors"] or outcome["failures"]:
                    print("    problems: %s %s %s" % (ready["errors"], outcome["errors"], outcome["failures"]))
                servers.stop(proc)
    finally:
        servers.stop_all()


def bench_stop(binary, work):
    """Seconds from SIGTERM to the end of the process with 1,000 slow
    downloads and 5,000 idle connections open."""
    files, sha = download_files(work)
    servers = Servers(binary, work, nginx_connections=8000)
    print("\n== stopping with every connection open", flush=True)
    try:
        for which in ("quorvel-server", "nginx"):
            proc, port = servers.start_ours() if which == "quorvel-server" else servers.start_nginx()
            load = subprocess.Popen([sys.executable, os.path.join(HERE, "slow_clients.py"), str(port), "1000", "5000",
                                     str(128 * 1024), "/download?file=big.jar", str(8 * MIB), sha,
                                     "/download?file=small.jar", "--no-wait"],
                                    stdout=subprocess.PIPE, text=True, env=env_without_proxy())
            ready = json.loads(load.stdout.readline())
            start = time.monotonic()
            proc.terminate()
            proc.wait(timeout=60)
            took = time.monotonic() - start
            servers.procs.remove(proc)
            load.wait()
            print("SIGTERM with %d slow downloads + %d idle open: %-15s ended after %.3f s   [load %s]" %
                  (ready["slow"], ready["idle"], which, took, load_average()), flush=True)
    finally:
        servers.stop_all()


# --- list ------------------------------------------------------------------

def wrk(url, gzip_on):
    argv = ["wrk", "-t2", "-c50", "-d8s", url]
    if gzip_on:
        argv[1:1] = ["-H", "Accept-Encoding: gzip"]
    r = subprocess.run(argv, capture_output=True, text=True, env=env_without_proxy())
    m = re.search(r"Requests/sec:\s+([\d.]+)", r.stdout)
    if not m or "Non-2xx" in r.stdout:
        raise RuntimeError("wrk on %s: %s" % (url, r.stdout + r.stderr))
    # wrk counts an answer slower than 2 s as a timeout; such answers still
    # count as served, and are reported.
    errors = re.search(r"Socket errors: (.*)", r.stdout)
    if errors:
        print("    wrk %s%s: socket errors %s" % (url, " (gzip)" if gzip_on else "", errors.group(1)))
    return float(m.group(1))


def bench_list(binary, work):
    print("\n== GET /list, wrk -t2 -c50 -d8s, 3 rounds each; nginx serves the same bytes as a static file", flush=True)
    for count in (500, 5000):
        case = os.path.join(work, "list-%d" % count)
        os.makedirs(case)
        files = os.path.join(case, "files")
        write_files(files, count, 10, prefix="example-mod-name-for-the-list-1.20.1")
        servers = Servers(binary, case, locations=[list_location(case)])
        try:
            ours, port = servers.start_ours()
            body = copy_list(port, case)
            nginx, nginx_port = servers.start_nginx()
            for gzip_on in (False, True):
                rates = {"ours": [], "nginx": []}
                for _ in range(3):
                    rates["ours"].append(wrk("http://127.0.0.1:%d/list" % port, gzip_on))
                    rates["nginx"].append(wrk("http://127.0.0.1:%d/list" % nginx_port, gzip_on))
                a, b = statistics.median(rates["ours"]), statistics.median(rates["nginx"])
                print("%5d files (%4d KB) %-5s quorvel-server %8.0f req/s, nginx %8.0f req/s, ratio %.2f   "
                      "[rounds %s / %s, load %s]" %
                      (count, len(body) // 1000, "gzip" if gzip_on else "plain", a, b, a / b,
                       " ".join("%.0f" % x for x in rates["ours"]), " ".join("%.0f" % x for x in rates["nginx"]),
                       load_average()), flush=True)
        finally:
            servers.stop_all()


# --- downloads --------------------------------------------------------------

FILE_COUNT = 100
FILE_SIZE = 10 * MIB
ROUNDS = 5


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


def bench_downloads(binary, work):
    print("\n== %d downloads of %d MiB, curl --parallel-max 10, %d rounds" % (FILE_COUNT, FILE_SIZE // MIB, ROUNDS),
          flush=True)
    names = write_files(os.path.join(work, "files"), FILE_COUNT, FILE_SIZE)
    servers = Servers(binary, work)
    try:
        _, port = servers.start_ours()
        _, nginx_port = servers.start_nginx()
        ours_base, nginx_base = "http://127.0.0.1:%d" % port, "http://127.0.0.1:%d" % nginx_port
        fetch_all(nginx_base, names, work)  # warm the page cache for both
        ours, theirs = [], []
        for r in range(1, ROUNDS + 1):
            ours.append(fetch_all(ours_base, names, work))
            theirs.append(fetch_all(nginx_base, names, work))
            print("round %d: quorvel-server %.3f s, nginx %.3f s   [load %s]" %
                  (r, ours[-1], theirs[-1], load_average()), flush=True)
        a, b = statistics.median(ours), statistics.median(theirs)
        total = FILE_COUNT * FILE_SIZE / MIB
        print("median: quorvel-server %.3f s (%.0f MiB/s), nginx %.3f s (%.0f MiB/s); ratio %.2f (goal <= 1.0)" %
              (a, total / a, b, total / b, a / b))
    finally:
        servers.stop_all()


# --- scan ------------------------------------------------------------------

def bench_scan(binary, work):
    count, size = 2000, 5 * MIB
    files = os.path.join(work, "files")
    print("\n== first list of a new folder: %d files, %.1f GiB (page cache warm after writing)" %
          (count, count * size / (1 << 30)), flush=True)
    names = write_files(files, count, size)
    cores = os.cpu_count() or 1
    print("written; %d cores" % cores, flush=True)
    for r in range(1, 3):
        start = time.monotonic()
        # The same digest library (OpenSSL), one process per core.
        subprocess.run("cd %s && printf '%%s\\0' * | xargs -0 -P %d -n 50 openssl dgst -sha256 > /dev/null" %
                       (files, cores), shell=True, check=True)
        reference = time.monotonic() - start
        log = open(os.path.join(work, "server.log"), "ab")
        start = time.monotonic()
        proc, port = start_server(binary, files, log)
        try:
            wait_listed(port, seconds=900)
            took = time.monotonic() - start
            body = subprocess.run(["curl", "-s", "http://127.0.0.1:%d/list" % port], capture_output=True,
                                  env=env_without_proxy()).stdout
            listed = len(json.loads(body)["mods"])
        finally:
            stop([proc], seconds=20)
        print("round %d: quorvel-server first complete /list %.1f s (%d files listed); "
              "openssl dgst -sha256, %d at once, %.1f s; ratio %.2f   [load %s]" %
              (r, took, listed, cores, reference, took / reference, load_average()), flush=True)
    del names


# --- restart ---------------------------------------------------------------

RESTART_FILES = 200
RESTART_BYTES = 5 << 30
DROP_ALL_CACHES = False  # --drop-caches


def drop_page_cache(paths):
    """Takes `paths` out of the page cache (written through first): the whole
    page cache with --drop-caches where the machine lets root do it, else
    each file's own pages, which leaves other people's work on the machine
    alone. Returns how, and the bytes of `paths` still resident."""
    os.sync()
    how = "each file's pages dropped (posix_fadvise DONTNEED)"
    if DROP_ALL_CACHES:
        try:
            with open("/proc/sys/vm/drop_caches", "w") as f:
                f.write("1\n")
            how = "the whole page cache dropped (/proc/sys/vm/drop_caches)"
        except OSError as e:
            how = "drop_caches refused (%s): each file's pages dropped" % e.strerror
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)
    return how, resident_bytes(paths)


def resident_bytes(paths):
    """Bytes of `paths` in the page cache (fincore, util-linux)."""
    r = subprocess.run(["fincore", "--bytes", "--noheadings", "--output", "RES"] + paths, capture_output=True,
                       text=True, check=True)
    return sum(int(x) for x in r.stdout.split())


def process_io(pid):
    with open("/proc/%d/io" % pid) as f:
        return {k: int(v) for k, v in (line.split(": ") for line in f.read().splitlines())}


class Notify:
    """A notify socket of our own: when READY=1 came, by the monotonic clock."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.ready_at = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                data = self.sock.recv(4096)
            except OSError:
                return
            if b"READY=1" in data and self.ready_at is None:
                self.ready_at = time.monotonic()

    def close(self):
        self.sock.close()
        os.remove(self.path)


def first_full_list(port, count, deadline=900):
    """Polls GET /list on one kept connection until it lists `count` files;
    returns (when, by the monotonic clock; the 503 answers before it)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    unavailable = 0
    end = time.monotonic() + deadline
    try:
        while time.monotonic() < end:
            conn.request("GET", "/list")
            res = conn.getresponse()
            body = res.read()
            if res.status == 200 and len(json.loads(body)["mods"]) == count:
                return time.monotonic(), unavailable
            if res.status == 503:
                unavailable += 1
            time.sleep(0.005)
    finally:
        conn.close()
    raise RuntimeError("no list of %d files after %d s" % (count, deadline))


def start_timed(binary, files, work, cache, log):
    """Starts quorvel-server (with the digest cache `cache`, or none) and
    waits for its first list of every file. Returns (process, when it was
    started, when the list came, 503s before it, READY=1's time, its /proc io
    at that moment)."""
    notify = Notify(os.path.join(work, "notify"))
    try:
        args = [binary, "--listen", "127.0.0.1:0", "--settle-seconds", "0"]
        if cache:
            args += ["--digest-cache", cache]
        started = time.monotonic()
        proc = subprocess.Popen(args + [files], stdout=subprocess.PIPE, stderr=log,
                                env=dict(env_without_proxy(), NOTIFY_SOCKET=notify.path))
        m = re.search(r":(\d+)，", proc.stdout.readline().decode())
        if not m:
            proc.kill()
            raise RuntimeError("quorvel-server did not start")
        listed, unavailable = first_full_list(int(m.group(1)), RESTART_FILES)
        io = process_io(proc.pid)
        deadline = time.monotonic() + 10
        while notify.ready_at is None and time.monotonic() < deadline:
            time.sleep(0.001)
        return proc, started, listed, unavailable, notify.ready_at, io
    finally:
        notify.close()


def bench_restart(binary, work):
    free = shutil.disk_usage(work).free
    if free < RESTART_BYTES + (512 << 20):
        print("\n== restart: skipped, %.1f GiB free in %s (needs 5.5)" % (free / (1 << 30), work))
        return
    files = os.path.join(work, "files")
    size = RESTART_BYTES // RESTART_FILES
    print("\n== restart with the digest cache: %d files, %.1f GiB; %d cores" %
          (RESTART_FILES, RESTART_FILES * size / (1 << 30), os.cpu_count() or 1), flush=True)
    names = write_files(files, RESTART_FILES, size)
    paths = [os.path.join(files, n) for n in names]
    # A digest taken within two seconds of a file's last change is not
    # trusted at the next start: the files are older than that when read.
    time.sleep(2.5)
    cache = os.path.join(work, "digests")
    log = open(os.path.join(work, "server.log"), "ab")
    gib = RESTART_FILES * size / (1 << 30)

    def line(what, started, listed, unavailable, ready, io, resident_before, resident_after):
        print("%-34s first /list of %d files %7.3f s (%4d answers 503), READY=1 %7.3f s; read_bytes %11d, "
              "rchar %11d; folder in page cache %d bytes before, %d after   [load %s]" %
              (what, RESTART_FILES, listed - started, unavailable, (ready - started) if ready else float("nan"),
               io["read_bytes"], io["rchar"], resident_before, resident_after, load_average()), flush=True)

    try:
        # The cache's first file, from a start of its own (not measured).
        proc, *_ = start_timed(binary, files, work, cache, log)
        stop([proc], seconds=20)
        print("cache written: %d bytes" % os.path.getsize(cache), flush=True)
        without, with_cache, windows = [], [], []
        for r in range(1, 3):
            how, before = drop_page_cache(paths)
            if r == 1:
                print("page cache: " + how, flush=True)
            proc, started, listed, unavailable, ready, io = start_timed(binary, files, work, None, log)
            line("round %d: without the cache" % r, started, listed, unavailable, ready, io, before,
                 resident_bytes(paths))
            without.append(listed - started)

            # Running with the cache; then a restart: SIGTERM to the first
            # list of the next process, the folder's files cold.
            stop([proc], seconds=20)
            proc, *_ = start_timed(binary, files, work, cache, log)
            _, before = drop_page_cache(paths + [cache])
            stopped = time.monotonic()
            stop([proc], seconds=20)
            proc, started, listed, unavailable, ready, io = start_timed(binary, files, work, cache, log)
            after = resident_bytes(paths)
            line("round %d: restart with the cache" % r, started, listed, unavailable, ready, io, before, after)
            print("    503 window of the restart (SIGTERM to the first list): %.3f s, of which the old process "
                  "stopping %.3f s" % (listed - stopped, started - stopped), flush=True)
            with_cache.append(listed - started)
            windows.append(listed - stopped)
            stop([proc], seconds=20)
        a, b = statistics.median(with_cache), statistics.median(without)
        print("median: with the cache %.3f s, without %.3f s (%.0f MiB/s); ratio %.4f; restart window %.3f s "
              "(goal: within 1 s for %.1f GiB, no file content read)" %
              (a, b, RESTART_FILES * size / MIB / b, a / b, statistics.median(windows), gib), flush=True)
        with open(os.path.join(work, "server.log"), encoding="utf-8", errors="replace") as f:
            taken = [l.strip() for l in f if "取自摘要缓存" in l]
        print("its log: " + (taken[-1] if taken else "(no line)"))
    finally:
        log.close()


def main():
    global DROP_ALL_CACHES
    args = sys.argv[1:]
    if "--drop-caches" in args:
        args.remove("--drop-caches")
        DROP_ALL_CACHES = True
    build = "build"
    if args and args[0] not in SECTIONS:
        build = args.pop(0)
    sections = args or SECTIONS
    binary = built_program("quorvel-server", build)
    limit = raise_open_file_limit()
    print("%s; quorvel-server %s; open-file limit %d; load average %s" %
          (nginx_version(), binary, limit, load_average()), flush=True)
    for section in sections:
        work = tempfile.mkdtemp(prefix="quorvel-server-bench-")
        try:
            {"many": bench_many, "stop": bench_stop, "list": bench_list, "downloads": bench_downloads,
             "scan": bench_scan, "restart": bench_restart}[section](
                binary, work)
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
