"""Helpers for end-to-end scenarios of the built client.

Each test_*.py module beside this file is registered with CTest, which passes
the binaries' paths in QUORVEL_BIN (the program as shipped, server address
fixed at build time), QUORVEL_CLIENT_AT_BIN (the same client, base URL
taken from its first argument, list keys from --list-key=KEY) and
QUORVEL_CLIENT_KEYED_BIN (that client with two list keys built in, whose
private halves are in QUORVEL_TEST_KEY_DIR), QUORVEL_CLIENT_NEXT_BIN (the
keyed client at the next version, for a publisher to announce), and
QUORVEL_SERVER_BIN (the publisher, for the scenarios that pair the two). The Windows build runs the
same scenarios against quorvel.exe: CTest then also sets
QUORVEL_PLATFORM=windows and QUORVEL_RUNNER, the command (items separated by
";") that runs a Windows program here, Wine. By hand, from this directory:

    QUORVEL_BIN=../../build/quorvel \\
    QUORVEL_CLIENT_AT_BIN=../../build/quorvel_client_at \\
    python3 -B -m unittest -v test_settle

A scenario subclasses Scenario: it lays out files in self.workdir, runs the
client with given standard input, and checks the captured bytes and the
settings file. Modules beside this one (such as a loopback test server) are
importable by plain `import`.
"""

import os
import pathlib
import selectors
import shutil
import subprocess
import tempfile
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from quorvel_server import built_binary  # noqa: E402

SETTINGS_NAME = "Quorvel配置文件.json"
CLOSING = "\n按 Enter 键退出...\n".encode()
FOLDER_HEADING = "找到以下 mods 文件夹：\n".encode()
FOLDER_PROMPT = "请输入你需要的 mods 文件夹的编号：".encode()
CONFIRM_PROMPT = "确认操作？（y/n）：\n".encode()

# Every run is bounded; no scenario waits longer than this for the client.
RUN_TIMEOUT = 60

ON_WINDOWS = os.environ.get("QUORVEL_PLATFORM") == "windows"
# What runs a client binary: nothing before it natively, Wine for the exe.
RUNNER = [item for item in os.environ.get("QUORVEL_RUNNER", "").split(";") if item]


def client_command(binary, *args):
    """The command line that runs `binary` (a client build) with `args`."""
    return [*RUNNER, binary, *args]


def platform_path(path):
    """A relative path as the client writes it: with the platform's separator."""
    return path.replace("/", "\\") if ON_WINDOWS else path


def posix_only(reason):
    """Skips a scenario on Windows, where `reason` says what it lacks."""
    return unittest.skipIf(ON_WINDOWS, f"not on Windows: {reason}")


def windows_only(reason):
    """Skips a scenario of something only Windows has, named by `reason`."""
    return unittest.skipUnless(ON_WINDOWS, f"only on Windows: {reason}")


def run_windows_tool(*args):
    """Runs one of Windows's own programs (such as reg) the way the client runs."""
    return subprocess.run([*RUNNER, *args], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=RUN_TIMEOUT, check=True)


def client_env(extra=None):
    """The client's environment: ours without proxy settings, so loopback
    requests go straight to the test server, plus `extra`."""
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update(extra or {})
    return env


def folder_list(*paths):
    """The first-run heading and numbered list, as the client prints them."""
    text = FOLDER_HEADING
    for number, path in enumerate(paths, start=1):
        text += f"  {number}. {platform_path(path)}\n".encode()
    return text


def invalid_number(count):
    return f"编号无效，请输入 1 到 {count} 之间的数字。\n".encode()


class Run:
    """What one finished run left: stdout and stderr bytes, exit status."""

    def __init__(self, completed):
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        self.status = completed.returncode

    def __repr__(self):
        return f"Run(status={self.status}, stdout={self.stdout!r}, stderr={self.stderr!r})"


class Interactive:
    """A running client fed line by line; for checks on what appears before
    the next answer is given (unbuffered output, waiting for Enter)."""

    def __init__(self, process):
        self.process = process
        self.stdout = b""
        self._selector = selectors.DefaultSelector()
        self._selector.register(process.stdout, selectors.EVENT_READ)

    def read_until(self, expected, timeout=RUN_TIMEOUT, count=1):
        """Reads stdout until `expected` has appeared (`count` times); fails
        on timeout or end of output. Returns everything read so far."""
        deadline = time.monotonic() + timeout
        while self.stdout.count(expected) < count:
            left = deadline - time.monotonic()
            if left <= 0 or not self._selector.select(left):
                raise AssertionError(f"timed out waiting for {expected!r}; got {self.stdout!r}")
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                raise AssertionError(f"output ended before {expected!r}; got {self.stdout!r}")
            self.stdout += chunk
        return self.stdout

    def send(self, data):
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def running(self):
        return self.process.poll() is None

    def finish(self, timeout=RUN_TIMEOUT):
        """Closes stdin, collects the rest of the output, returns the status."""
        self.process.stdin.close()
        rest = self.process.stdout.read()
        self.stdout += rest
        return self.process.wait(timeout=timeout)

    def close(self):
        self._selector.close()
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            if stream and not stream.closed:
                stream.close()


class Scenario(unittest.TestCase):
    """A test case with a fresh working directory, self.workdir."""

    def setUp(self):
        self.workdir = pathlib.Path(tempfile.mkdtemp(prefix="quorvel-e2e-"))
        self.addCleanup(shutil.rmtree, self.workdir, ignore_errors=True)

    # Laying out the working directory.

    def make_dirs(self, *paths):
        for path in paths:
            (self.workdir / path).mkdir(parents=True, exist_ok=True)

    def write_file(self, path, data):
        target = self.workdir / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)

    def write_settings(self, data):
        self.write_file(SETTINGS_NAME, data)

    def settings_bytes(self):
        """The settings file's bytes, or None when there is none."""
        try:
            return (self.workdir / SETTINGS_NAME).read_bytes()
        except FileNotFoundError:
            return None

    # Running the client.

    def _command(self, args, base_url, client=None):
        if base_url is None:
            return client_command(built_binary("QUORVEL_BIN"), *args)
        return client_command(built_binary(client or "QUORVEL_CLIENT_AT_BIN"), base_url, *args)

    def run_client(self, stdin=b"", args=(), base_url=None, env=None, preexec_fn=None,
                   timeout=RUN_TIMEOUT, client=None):
        """Runs the client to its end with `stdin` as its whole input. With
        `base_url` it talks to that server instead of the built-in address,
        as the test build that `client` names (the variable that holds its
        path; QUORVEL_CLIENT_AT_BIN unless given)."""
        try:
            completed = subprocess.run(
                self._command(args, base_url, client), input=stdin, cwd=self.workdir,
                capture_output=True, env=client_env(env), preexec_fn=preexec_fn,
                timeout=timeout)
        except subprocess.TimeoutExpired as expired:
            stalled = expired  # failed below, outside the handler, without its traceback
        else:
            return Run(completed)
        # What it had written shows how far it got.
        self.fail(f"the client did not end within {timeout} s; "
                  f"stdout so far: {stalled.stdout!r}; stderr so far: {stalled.stderr!r}")

    def start_client(self, args=(), base_url=None, env=None, stderr=subprocess.DEVNULL):
        """Starts the client with stdin and stdout as pipes, standard error
        to `stderr` (a file, or nowhere); see Interactive."""
        process = subprocess.Popen(
            self._command(args, base_url), cwd=self.workdir, env=client_env(env),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr)
        session = Interactive(process)
        self.addCleanup(session.close)
        return session

    # Checks shared by many scenarios.

    def assertEndsRun(self, run):
        """Every run leaves through the closing text with status 1."""
        self.assertEqual(run.status, 1, run)
        self.assertTrue(run.stdout.endswith(CLOSING), run)
