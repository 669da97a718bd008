#!/usr/bin/env python3
"""The Debian package of quorvel-server, as an administrator gets it: built
with cpack, checked with lintian, refused by its postinst where a login
account is called quorvel, installed with dpkg, the packaged server started
the way its unit starts it (as the user quorvel, with the options of the
installed /etc/default file) and answering /list, started again taking its
digests from the digest cache it wrote, then purged.

It installs on this machine, so it runs as root only, holds a lock so that
two runs never install at once, and skips (status 77) where it would touch
an installation of someone else's. Whatever happens, it purges the package
and takes away what it made.

Usage: package_test.py BUILD_DIR VERSION
"""
import fcntl
import hashlib
import json
import os
import pwd
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77
PATIENCE = 20
LOCK = "/var/lock/quorvel-package-test.lock"
PACKAGE = "quorvel-server"
FOLDERS = "/srv/quorvel"
DEFAULT = "/etc/default/quorvel-server"
STATE = "/var/lib/quorvel-server"
COARSE_NS = 2 * 10**9

# What the package holds, and nothing else: no client, no tests.
CONTENTS = {
    "./usr/bin/quorvel-server",
    "./lib/systemd/system/quorvel-server.service",
    "./etc/default/quorvel-server",
    "./etc/logrotate.d/quorvel-server",
    "./usr/share/doc/quorvel-server/copyright",
    "./usr/share/doc/quorvel-server/changelog.gz",
}


def skip(reason):
    print("skipped: " + reason)
    sys.exit(SKIP)


def run(*args, **kwargs):
    """Runs a command that must succeed; returns its output."""
    r = subprocess.run(args, capture_output=True, text=True, timeout=kwargs.pop("timeout", 120), **kwargs)
    if r.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(args), r.returncode, r.stdout, r.stderr))
    return r.stdout


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def installed():
    r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", PACKAGE], capture_output=True, text=True)
    return r.returncode == 0 and "installed" in r.stdout.split()


def dpkg(*args):
    """dpkg, waiting while another package manager holds its lock."""
    deadline = time.monotonic() + 180
    while True:
        r = subprocess.run(["dpkg"] + list(args), capture_output=True, text=True, timeout=180,
                           stdin=subprocess.DEVNULL, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        if r.returncode == 0:
            return r.stdout
        if "lock" not in r.stderr or time.monotonic() > deadline:
            raise AssertionError("dpkg %s failed:\n%s%s" % (" ".join(args), r.stdout, r.stderr))
        time.sleep(1)


def unit_settings(path):
    """The [Service] settings of a unit file: name -> value (the last one)."""
    settings = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith(("#", "[")):
                name, value = line.split("=", 1)
                settings[name] = value
    return settings


def environment_file(path):
    """The variables of an EnvironmentFile, read as the shell reads them."""
    out = run("env", "-i", "/bin/sh", "-c", 'set -a; . "$1"; unset PWD; env -0', "sh", path)
    return dict(item.split("=", 1) for item in out.split("\0") if "=" in item)


def expand_exec(command, env):
    """ExecStart as systemd expands it: "${NAME}" is one word, a word "$NAME"
    is the value split at white space."""
    words = []
    for word in shlex.split(command):
        whole = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
        if whole:
            words.extend(env.get(whole.group(1), "").split())
        else:
            words.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", lambda m: env.get(m.group(1), ""), word))
    return words


def set_variable(path, name, value):
    """Changes one setting of the /etc/default file, as an administrator does."""
    with open(path) as f:
        text = f.read()
    text, n = re.subn(r"(?m)^%s=.*$" % name, "%s=%s" % (name, value), text)
    check(n == 1, "no %s= line in %s" % (name, path))
    with open(path, "w") as f:
        f.write(text)


def file_digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def build_and_lint(build, version, work):
    start = time.monotonic()
    run("cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", work, cwd=work)
    arch = run("dpkg", "--print-architecture").strip()
    deb = os.path.join(work, "%s_%s_%s.deb" % (PACKAGE, version, arch))
    check(os.path.exists(deb), "no %s among %s" % (deb, os.listdir(work)))
    print("built %s in %.1f s" % (os.path.basename(deb), time.monotonic() - start))

    contents = {line.split()[-1] for line in run("dpkg-deb", "-c", deb).splitlines() if not line.startswith("d")}
    check(contents == CONTENTS, "the package holds %s" % sorted(contents))
    fields = run("dpkg-deb", "-f", deb, "Package", "Version", "Depends")
    check("Version: %s\n" % version in fields, fields)
    # Declared from the libraries the program links, and adduser for the postinst.
    for dependency in ("adduser", "libmicrohttpd12", "libc6", "libssl3"):
        check(re.search(r"\b%s\b" % dependency, fields), "no %s in %s" % (dependency, fields))
    conffiles = run("dpkg-deb", "--info", deb, "conffiles").split()
    check(conffiles == ["/etc/default/quorvel-server", "/etc/logrotate.d/quorvel-server"], conffiles)

    start = time.monotonic()
    r = subprocess.run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", deb],
                       capture_output=True, text=True, timeout=300)
    errors = [line for line in r.stdout.splitlines() if line.startswith("E:")]
    print("lintian in %.1f s:\n%s" % (time.monotonic() - start, r.stdout.strip() or "(nothing to say)"))
    check(r.returncode == 0 and not errors, "lintian errors:\n%s%s" % (r.stdout, r.stderr))
    return deb


def start_as_the_unit_does(unit, work):
    """The packaged server, started as the unit starts it, with a notify
    socket of the test's own; returns (process, port, the expanded command)."""
    settings = unit_settings(unit)
    check(settings.get("Type") == "notify", settings)
    env = environment_file(settings["EnvironmentFile"])
    command = expand_exec(settings["ExecStart"], env)
    notify_path = os.path.join(work, "notify")
    if os.path.exists(notify_path):
        os.remove(notify_path)  # the last start's
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    notify.settimeout(PATIENCE)
    # Open to the service's user, as systemd's own notify socket is.
    os.chmod(work, 0o711)
    os.chmod(notify_path, 0o777)
    proc = subprocess.Popen(["setpriv", "--reuid=" + settings["User"], "--regid=" + settings["Group"],
                             "--init-groups", "--"] + command,
                            stdout=subprocess.PIPE, stderr=open(os.path.join(work, "server.log"), "wb"),
                            env={"PATH": "/usr/bin:/bin", "NOTIFY_SOCKET": notify_path, **env})
    line = proc.stdout.readline().decode()
    m = re.search(r"正在监听 \S+:(\d+)", line)
    check(m, "no ready line: %r" % line)
    # READY=1 once the list is published.
    deadline = time.monotonic() + PATIENCE
    while b"READY=1" not in notify.recv(4096):
        check(time.monotonic() < deadline, "no READY=1")
    notify.close()
    return proc, int(m.group(1)), command


def trusted_digests(path):
    """The digests of the cache file that a start may trust (both times of
    the file more than two seconds before its digest began)."""
    try:
        with open(path) as f:
            lines = f.read().split("\n")[2:-2]
    except OSError:
        return []
    trusted = []
    for line in lines:
        _, _, _, mtime, ctime, taken, digest = line.split()
        if int(mtime) < int(taken) - COARSE_NS and int(ctime) < int(taken) - COARSE_NS:
            trusted.append(digest)
    return trusted


def stop_server(proc):
    proc.send_signal(signal.SIGTERM)
    code = proc.wait(timeout=PATIENCE)
    check(code == 0, "the server ended with %s" % code)


def refused_over_a_login_account(deb):
    """A login account called quorvel (a person's, UID 1000 and up): the
    postinst stops, naming it, rather than run the server as that person."""
    run("useradd", "--no-create-home", "--shell", "/bin/bash", "quorvel")
    try:
        uid = pwd.getpwnam("quorvel").pw_uid
        r = subprocess.run(["dpkg", "-i", deb], capture_output=True, text=True, timeout=180,
                           stdin=subprocess.DEVNULL, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        check(r.returncode != 0, "installed over the login account quorvel:\n" + r.stdout + r.stderr)
        check("已有的账户 quorvel（UID %d，" % uid in r.stderr and "不是系统账户" in r.stderr,
              "the refusal does not name the account:\n" + r.stderr)
        check(not os.path.exists("/var/log/quorvel-server"), "the log folder was made for the login account")
        check(pwd.getpwnam("quorvel").pw_shell == "/bin/bash", "the login account was changed")
        print("refused over a login account quorvel (UID %d)" % uid)
    finally:
        dpkg("--purge", PACKAGE)
        run("userdel", "quorvel")
        shutil.rmtree(FOLDERS, ignore_errors=True)


def test(build, version, work, had_user):
    deb = build_and_lint(build, version, work)
    if had_user:
        print("no test of a login account quorvel: this machine has an account quorvel of its own")
    else:
        refused_over_a_login_account(deb)

    dpkg("-i", deb)
    check(installed(), "not installed")
    user = pwd.getpwnam("quorvel")
    check(user.pw_shell == "/usr/sbin/nologin" and user.pw_uid < 1000, user)
    for folder in ("published", "retired"):
        check(os.path.isdir(os.path.join(FOLDERS, folder)), "no %s/%s" % (FOLDERS, folder))
    check(os.stat("/var/log/quorvel-server").st_uid == user.pw_uid, "the log folder is not quorvel's")
    state = os.stat(STATE)
    check(state.st_uid == user.pw_uid and state.st_mode & 0o777 == 0o750, "%s is not quorvel's own" % STATE)

    unit = "/lib/systemd/system/quorvel-server.service"
    if shutil.which("systemd-analyze"):
        r = subprocess.run(["systemd-analyze", "verify", unit], capture_output=True, text=True, timeout=60)
        check(r.returncode == 0 and not (r.stdout + r.stderr).strip(), "systemd-analyze verify:\n" + r.stdout + r.stderr)
        print("systemd-analyze verify: no complaint")
    else:
        print("systemd-analyze verify skipped: this machine has no systemd-analyze")
    if shutil.which("logrotate"):
        run("logrotate", "--debug", "--state", os.path.join(work, "logrotate.state"), "/etc/logrotate.d/quorvel-server")

    # The administrator's changes: another port (any free one here), and a file to publish.
    set_variable(DEFAULT, "LISTEN", "127.0.0.1:0")
    with open(DEFAULT, "rb") as f:
        edited = f.read()
    probe = os.path.join(FOLDERS, "published", "probe.jar")
    with open(probe, "wb") as f:
        f.write(b"published by the package test")

    proc, port, command = start_as_the_unit_does(unit, work)
    cache = os.path.join(STATE, "digests")
    try:
        print("started: " + " ".join(command))
        check("--digest-cache %s" % cache in " ".join(command), "the package does not turn the digest cache on")
        with urllib.request.urlopen("http://127.0.0.1:%d/list" % port, timeout=PATIENCE) as res:
            check(res.status == 200, res.status)
            listed = json.load(res)
        check(listed == {"mods": [{"name": "probe.jar", "hash": file_digest(probe), "size": os.path.getsize(probe)}],
                         "delete": {}}, listed)
        check(pwd.getpwuid(os.stat("/proc/%d" % proc.pid).st_uid).pw_name == "quorvel", "not running as quorvel")
        # probe.jar was written just now: its digest is taken again for the
        # cache once its status-change time is two seconds old.
        deadline = time.monotonic() + PATIENCE
        while trusted_digests(cache) != [file_digest(probe)]:
            check(time.monotonic() < deadline, "no trusted digest of probe.jar in " + cache)
            time.sleep(0.1)
    finally:
        stop_server(proc)
    check(os.stat(cache).st_uid == user.pw_uid, "the digest cache is not quorvel's")
    with open(cache) as f:
        check(f.readline() == "quorvel-server-digests/1 /srv/quorvel/published\n", cache)

    # Started again: the digest comes from the cache.
    proc, port, _ = start_as_the_unit_does(unit, work)
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/list" % port, timeout=PATIENCE) as res:
            check(json.load(res) == listed, "another list after the restart")
    finally:
        stop_server(proc)
    with open(os.path.join(work, "server.log"), encoding="utf-8") as f:
        log = f.read()
    check("其中 1 个取自摘要缓存，0 个重新计算" in log, "the restart did not take the cache's digest:\n" + log)
    access_log = environment_file(DEFAULT)["ACCESS_LOG"]
    with open(access_log) as f:
        check('"GET /list HTTP/1.1" 200 ' in f.read(), "no request line in " + access_log)
    check(os.stat(access_log).st_uid == user.pw_uid, "the access log is not quorvel's")

    # An upgrade keeps the administrator's file.
    dpkg("-i", deb)
    with open(DEFAULT, "rb") as f:
        check(f.read() == edited, DEFAULT + " changed on reinstalling")

    dpkg("--purge", PACKAGE)
    check(not installed(), "still installed after the purge")
    check(not os.path.exists(DEFAULT), DEFAULT + " left after the purge")
    check(not os.path.exists("/var/log/quorvel-server"), "logs left after the purge")
    check(not os.path.exists(STATE), "the digest cache left after the purge")
    check(os.path.exists(probe), "the purge removed a published file")


def main():
    build, version = sys.argv[1], sys.argv[2]
    if os.geteuid() != 0:
        skip("installs a package: needs root")
    for tool in ("cpack", "dpkg", "dpkg-deb", "dpkg-shlibdeps", "lintian", "setpriv", "useradd", "userdel"):
        if not shutil.which(tool):
            skip("%s is not installed (scripts/install-deps.sh)" % tool)
    with open(LOCK, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if installed():
            skip("%s is installed on this machine: not touching it" % PACKAGE)
        if os.path.exists(FOLDERS):
            skip("%s exists on this machine: not touching it" % FOLDERS)
        had_user = True
        try:
            pwd.getpwnam("quorvel")
        except KeyError:
            had_user = False
        work = tempfile.mkdtemp(prefix="quorvel-package-")
        try:
            test(build, version, work, had_user)
        finally:
            if installed() or subprocess.run(["dpkg-query", "-W", PACKAGE], capture_output=True).returncode == 0:
                subprocess.run(["dpkg", "--purge", PACKAGE], capture_output=True, timeout=180, stdin=subprocess.DEVNULL)
            shutil.rmtree(FOLDERS, ignore_errors=True)
            if not had_user:
                subprocess.run(["userdel", "quorvel"], capture_output=True, timeout=60)
            shutil.rmtree(work, ignore_errors=True)
    print("package test passed")


if __name__ == "__main__":
    main()
