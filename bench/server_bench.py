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
Python standard library only; needs nginx and curl on PATH.
"""

import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import shutil
import time

MIB = 1 << 20
FILE_COUNT = 100
FILE_SIZE = 10 * MIB
ROUNDS = 5

NGINX_CONF = """\
daemon off;
master_process on;
user root;
worker_processes 2;
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections 256; }}
http {{
  access_log off;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_temp_path {work}/tmp/body;
  proxy_temp_path {work}/tmp/proxy;
  server {{
    listen 127.0.0.1:{port};
    root {work};
    location = /download {{ try_files /files/$arg_file =404; }}
  }}
}}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, what, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("%s ended at start, status %d" % (what, proc.returncode))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("%s did not listen on port %d" % (what, port))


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
    with open(config, "w") as f:
        for name in names:
            f.write('url = "%s/download?file=%s"\noutput = "/dev/null"\n' % (base, name))
    argv = ["curl", "--parallel", "--parallel-max", "10", "--silent", "--show-error",
            "--write-out", "%{http_code} %{size_download}\\n", "--config", config]
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    start = time.monotonic()
    r = subprocess.run(argv, capture_output=True, text=True, env=env)
    wall = time.monotonic() - start
    results = r.stdout.split("\n")[:-1]
    want = "200 %d" % FILE_SIZE
    if r.returncode != 0 or len(results) != len(names) or any(x != want for x in results):
        raise RuntimeError("curl from %s failed (%d): %s %s" % (base, r.returncode, r.stderr, results[:5]))
    return wall


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    binary = os.path.abspath(os.path.join(build, "quorvel-server"))
    if not os.access(binary, os.X_OK):
        sys.exit("%s not found: build the quorvel-server target first" % binary)

    work = tempfile.mkdtemp(prefix="quorvel-server-bench-")
    procs = []
    try:
        files = os.path.join(work, "files")
        os.makedirs(files)
        os.makedirs(os.path.join(work, "tmp"))
        print("generating %d files of %d MiB ..." % (FILE_COUNT, FILE_SIZE // MIB), flush=True)
        block = os.urandom(FILE_SIZE)
        names = []
        for i in range(1, FILE_COUNT + 1):
            name = "mod-%03d.jar" % i
            with open(os.path.join(files, name), "wb") as f:
                f.write(i.to_bytes(4, "big") + block[4:])
            names.append(name)

        port = free_port()
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(work=work, port=port))
        nginx = subprocess.Popen(["nginx", "-p", work + "/", "-c", conf, "-e", os.path.join(work, "error.log")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(nginx)
        wait_for_port(port, nginx, "nginx")
        nginx_base = "http://127.0.0.1:%d" % port

        log = open(os.path.join(work, "server.log"), "wb")
        server, server_port = start_server(binary, files, log)
        procs.append(server)
        server_base = "http://127.0.0.1:%d" % server_port

        version = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip()
        # Warm the page cache so that neither side pays for the first read.
        fetch_all(nginx_base, names, work)
        print("%s on %s, quorvel-server on %s, %d rounds, load average %s" %
              (version, nginx_base, server_base, ROUNDS, " ".join("%.2f" % x for x in os.getloadavg())),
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
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
