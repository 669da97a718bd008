"""nginx as a child of a test or benchmark, the stand-in for a CDN or a
static host: its own configuration, prefix, pid file, logs and cache in a
scratch folder, listening on a loopback port of its own. nginx cannot be
asked for port 0, so a free port is picked and, when another program takes
it first, another one. Python standard library only.
"""

import os
import shutil
import socket
import subprocess
import time

PATIENCE = 20

# What every instance has; {http} and {server} add the caller's lines. The
# access log names each request's cache outcome.
CONFIG = """\
daemon off;
master_process on;
worker_processes 1;
{user}
pid {work}/nginx.pid;
error_log {work}/error.log info;
events {{ worker_connections 512; }}
http {{
  log_format outcome '$request $status $upstream_cache_status $body_bytes_sent';
  access_log {work}/access.log outcome;
  default_type application/octet-stream;
  sendfile on;
  client_body_temp_path {work}/tmp/body;
  proxy_temp_path {work}/tmp/proxy;
  fastcgi_temp_path {work}/tmp/fastcgi;
  uwsgi_temp_path {work}/tmp/uwsgi;
  scgi_temp_path {work}/tmp/scgi;
{http}
  server {{
    listen 127.0.0.1:{port};
{server}
  }}
}}
"""


def caching_proxy(origin_port, work):
    """(http lines, server lines) of a pull CDN in front of 127.0.0.1:
    `origin_port`, set up as CDNs are: what the origin's Cache-Control says
    wins, and answers that say nothing are kept ten minutes; the query is
    part of the cache key, Vary is honoured, concurrent misses wait for one
    fetch."""
    http = ["proxy_cache_path %s/cache levels=1:2 keys_zone=cdn:4m inactive=1d use_temp_path=off;" % work]
    server = ["location / {",
              "  proxy_pass http://127.0.0.1:%d;" % origin_port,
              "  proxy_http_version 1.1;",
              "  proxy_set_header Connection \"\";",
              "  proxy_cache cdn;",
              "  proxy_cache_key $scheme$proxy_host$request_uri;",
              "  proxy_cache_valid 200 206 10m;",
              "  proxy_cache_lock on;",
              "}"]
    return http, server


def static_host(prefix, folder):
    """Server lines serving the files below `folder` at `prefix`."""
    return ["location %s {" % prefix, "  alias %s/;" % folder.rstrip("/"), "}"]


def nginx_binary():
    found = shutil.which("nginx") or ("/usr/sbin/nginx" if os.access("/usr/sbin/nginx", os.X_OK) else None)
    if not found:
        # An error, not a skip: CI installs it (scripts/install-deps.sh).
        raise RuntimeError("nginx not found: scripts/install-deps.sh installs nginx-light")
    return found


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """One nginx in `work` with the given extra configuration lines."""

    def __init__(self, work, http=(), server=()):
        self.work = str(work)
        for sub in ("tmp", "cache"):
            os.makedirs(os.path.join(self.work, sub), exist_ok=True)
        self.proc = None
        for _ in range(10):
            if self._start(http, server):
                self.url = "http://127.0.0.1:%d" % self.port
                return
        raise AssertionError("nginx found no free port: %s" % self.error_log())

    def _start(self, http, server):
        self.port = free_port()
        conf = os.path.join(self.work, "nginx.conf")
        pid_file = os.path.join(self.work, "nginx.pid")
        for stale in (pid_file, os.path.join(self.work, "error.log")):
            if os.path.exists(stale):
                os.remove(stale)
        with open(conf, "w") as f:
            f.write(CONFIG.format(work=self.work, port=self.port,
                                  user="user root;" if os.geteuid() == 0 else "",
                                  http="".join("  %s\n" % line for line in http),
                                  server="".join("    %s\n" % line for line in server)))
        self.proc = subprocess.Popen([nginx_binary(), "-p", self.work + "/", "-c", conf,
                                      "-e", os.path.join(self.work, "error.log")],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        # The master writes its pid file once its sockets are bound; it ends
        # at once when the port was taken.
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                if "Address already in use" in self.error_log():
                    return False
                raise AssertionError("nginx ended at start: %s" % self.error_log())
            if os.path.exists(pid_file) and os.path.getsize(pid_file) > 0:
                return True
            time.sleep(0.02)
        self.stop()
        raise AssertionError("nginx did not start: %s" % self.error_log())

    def error_log(self):
        try:
            with open(os.path.join(self.work, "error.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def access_log(self):
        """One (request line, status, cache outcome, body bytes) per request."""
        try:
            with open(os.path.join(self.work, "access.log"), "rb") as f:
                lines = f.read().decode("utf-8", "replace").splitlines()
        except OSError:
            return []
        return [tuple(line.rsplit(" ", 3)) for line in lines]

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=PATIENCE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
