"""quorvel.exe at an interactive console: under Wine, a program whose
standard streams are a terminal gets a Windows console (Wine's conhost
drawing on the terminal), so the client takes its wide-character path:
WriteConsoleW for the Chinese text, ReadConsoleW for what is typed.

Run by CTest in the Windows build:
    python3 console_pty_test.py RUNNER CLIENT_AT_EXE
"""

import os
import pathlib
import pty
import re
import select
import shutil
import signal
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "e2e"))
from mod_server import ModServer  # noqa: E402

COMMAND = sys.argv[1:]
TIMEOUT = 60
ESCAPE = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")
CLOSING = "按 Enter 键退出...".encode()


class ConsoleSession:
    """The client in a pseudo-terminal; `screen` is what it drew, without the
    terminal's control sequences and carriage returns."""

    def __init__(self, command, cwd):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(cwd)
            env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
            env["LANG"] = "C.UTF-8"
            os.execvpe(command[0], command, env)
        self.raw = b""
        self.status = None

    @property
    def screen(self):
        return ESCAPE.sub(b"", self.raw).replace(b"\r", b"")

    def read_until(self, expected, start=0):
        deadline = time.monotonic() + TIMEOUT
        while expected not in self.screen[start:]:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise AssertionError(f"timed out waiting for {expected.decode()!r}; screen: {self.screen.decode()!r}")
            try:
                data = os.read(self.fd, 65536)
            except OSError:  # the terminal closed
                data = b""
            if not data:
                raise AssertionError(f"ended before {expected.decode()!r}; screen: {self.screen.decode()!r}")
            self.raw += data
        return self.screen.index(expected, start) + len(expected)

    def type(self, text):
        # Wine's conhost puts the terminal in raw mode when it starts reading;
        # typed before that, the terminal itself would turn CR into LF.
        deadline = time.monotonic() + TIMEOUT
        while termios.tcgetattr(self.fd)[3] & termios.ICANON:
            if time.monotonic() > deadline:
                raise AssertionError("the console never started reading")
            time.sleep(0.02)
        os.write(self.fd, text.encode())

    def running(self):
        pid, status = os.waitpid(self.pid, os.WNOHANG)
        if pid == 0:
            return True
        self.status = os.waitstatus_to_exitcode(status)
        return False

    def wait(self):
        deadline = time.monotonic() + TIMEOUT
        while self.running():
            if time.monotonic() > deadline:
                raise AssertionError("the client did not end")
            # Keep the terminal drained so the client never blocks on it.
            if select.select([self.fd], [], [], 0.1)[0]:
                try:
                    self.raw += os.read(self.fd, 65536)
                except OSError:
                    pass
        return self.status

    def close(self):
        if self.status is None and self.running():
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        os.close(self.fd)


def sha(data):
    import hashlib
    return hashlib.sha256(data).hexdigest()


class InteractiveConsole(unittest.TestCase):
    def setUp(self):
        self.workdir = pathlib.Path(tempfile.mkdtemp(prefix="quorvel-console-"))
        self.addCleanup(shutil.rmtree, self.workdir, ignore_errors=True)
        (self.workdir / "a" / "mods").mkdir(parents=True)
        (self.workdir / "mods").mkdir()
        (self.workdir / "mods" / "旧模组.jar").write_bytes(b"retired")
        self.server = ModServer({
            "/list": {"body": '{"mods":[{"name":"模组.jar","hash":"%s"}],"delete":{"旧模组.jar":"%s"}}'
                      % (sha(b"new mod"), sha(b"retired"))},
            "/download?file=%E6%A8%A1%E7%BB%84.jar": {"body": b"new mod"},
        }).start()
        self.addCleanup(self.server.stop)

    def start(self):
        session = ConsoleSession(COMMAND + [self.server.url], self.workdir)
        self.addCleanup(session.close)
        return session

    def test_chinese_dialogue_and_typed_answers(self):
        session = self.start()
        at = session.read_until("请输入你需要的 mods 文件夹的编号：".encode())
        self.assertIn("找到以下 mods 文件夹：\n  1. a\\mods\n  2. mods\n".encode(), session.screen)
        self.assertIn(b"\x1b[", session.raw, "no console: the streams were not a terminal to Wine")
        session.type("2\r")
        at = session.read_until("以下 mod 需要删除：[旧模组.jar]\n确认操作？（y/n）：".encode(), at)
        # y followed by the ideographic space a Chinese input method types.
        session.type("y\u3000\r")
        at = session.read_until("以下 mod 需要下载：\n  - 模组.jar\n确认操作？（y/n）：".encode(), at)
        self.assertFalse((self.workdir / "mods" / "旧模组.jar").exists())
        session.type("y\r")
        at = session.read_until("所有 mod 已更新完毕。\n".encode(), at)
        session.read_until(CLOSING, at)
        self.assertTrue(session.running(), "the client ended before Enter")
        session.type("\r")
        self.assertEqual(session.wait(), 1)
        self.assertEqual((self.workdir / "mods" / "模组.jar").read_bytes(), b"new mod")
        self.assertEqual((self.workdir / "Quorvel配置文件.json").read_bytes(), b'{"mods_folder":"mods"}')
        self.assertIn("已删除 mod：旧模组.jar".encode(), session.screen)

    def test_other_answers_are_no(self):
        session = self.start()
        at = session.read_until("请输入你需要的 mods 文件夹的编号：".encode())
        session.type("2\r")
        at = session.read_until("确认操作？（y/n）：".encode(), at)
        session.type("Y\r")
        at = session.read_until("确认操作？（y/n）：".encode(), at)
        session.type("yes\r")
        session.read_until(CLOSING, at)
        session.type("\r")
        self.assertEqual(session.wait(), 1)
        self.assertEqual(sorted(p.name for p in (self.workdir / "mods").iterdir()), ["旧模组.jar"])

    @unittest.skip("Wine's conhost drops a typed Ctrl-Z: ReadConsoleW returns only CR LF; "
                   "the rule is covered by the TypedEndOfInput unit tests")
    def test_ctrl_z_at_the_folder_question_ends_the_run(self):
        session = self.start()
        session.read_until("请输入你需要的 mods 文件夹的编号：".encode())
        session.type("\x1a\r")
        session.read_until(CLOSING)
        self.assertEqual(session.wait(), 1)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
