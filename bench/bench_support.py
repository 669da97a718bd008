"""What the benchmarks beside this file share: the program under test, built
in the build folder with the benchmarks turned on, an nginx child of their
own on 127.0.0.1, curl --parallel, and stopping their children. Python
standard library only.
"""

import os
import resource
import shutil
import socket
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# nginx as a child with its own configuration, prefix and pid file in `work`,
# serving /download?file=NAME from {root}/files; {locations} adds more.
NGINX_CONF = """\
daemon off;
master_process on;
user root;
worker_processes 2;
worker_rlimit_nofile {open_files};
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections {connections}; }}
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
    root {root};
{locations}    location = /download {{ try_files /files/$arg_file =404; }}
  }}
}}
"""

# Ten transfers at a time, quiet but for errors; callers add the rest.
CURL_PARALLEL = ["curl", "--parallel", "--parallel-max", "10", "--silent", "--show-error"]


def built_program(name, build=None, windows=False):
    """The absolute path of the program `name` in `build` (by default the
    build folder given as the first argument, else build), built first: the
    folder is configured with the benchmarks on (a new one with Ninja, for
    `windows` with the mingw-w64 toolchain) and the target `name` is built
    in it. Ends the benchmark, with CMake's output, when either step fails."""
    if build is None:
        build = sys.argv[1] if len(sys.argv) > 1 else "build"
    build = os.path.abspath(build)
    if os.path.exists(os.path.join(build, "CMakeCache.txt")):
        configure = ["cmake", build]
    else:
        configure = ["cmake", "-S", REPO, "-B", build, "-G", "Ninja"]
        if windows:
            configure.append("-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(REPO, "cmake", "mingw-w64-x86_64.cmake"))
    print("building %s in %s" % (name, build), file=sys.stderr, flush=True)
    for step in (configure + ["-DQUORVEL_BUILD_BENCH=ON"], ["cmake", "--build", build, "-j2", "--target", name]):
        done = subprocess.run(step, capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit("%s failed:\n%s%s" % (" ".join(step), done.stdout, done.stderr))
    return os.path.join(build, name + (".exe" if windows else ""))


def env_without_proxy():
    # Loopback transfers must not go through a proxy from the environment.
    return {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}


def load_average():
    return " ".join("%.2f" % x for x in os.getloadavg())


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


def start_nginx(work, root, locations=(), connections=256):
    """Starts nginx on a free port; returns (process, base URL). `locations`
    are extra lines for the server block; `connections` is what each of its
    two workers may hold."""
    if shutil.which("nginx") is None:
        sys.exit("nginx not found: install it with scripts/install-deps.sh --bench")
    os.makedirs(os.path.join(work, "tmp"), exist_ok=True)
    port = free_port()
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(work=work, port=port, root=root, connections=connections,
                                  open_files=max(1024, 2 * connections + 64),
                                  locations="".join("    %s\n" % l for l in locations)))
    proc = subprocess.Popen(["nginx", "-p", work + "/", "-c", conf, "-e", os.path.join(work, "error.log")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_port(port, proc, "nginx")
    except BaseException:
        stop([proc])
        raise
    return proc, "http://127.0.0.1:%d" % port


def resident_kib(pid, with_children=False):
    """Resident memory of a process (and of its children: nginx's workers)."""
    pids = [pid]
    if with_children:
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open("/proc/%s/stat" % entry) as f:
                        if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                            pids.append(int(entry))
                except (OSError, ValueError, IndexError):
                    pass
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def raise_open_file_limit():
    """Raises the soft open-file limit to the hard one for this process and
    the servers it starts; returns the limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def nginx_version():
    return subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip()


def write_curl_config(path, base, outputs):
    """A curl --config file fetching /download?file=NAME to OUTPUT for each
    (NAME, OUTPUT) in `outputs`."""
    with open(path, "w") as f:
        for name, output in outputs:
            f.write('url = "%s/download?file=%s"\noutput = "%s"\n' % (base, name, output))


def stop(procs, seconds=10):
    """Ends each child still running: SIGTERM, then SIGKILL after `seconds`."""
    for p in procs:
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout=seconds)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
