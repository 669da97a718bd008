"""quorvel.exe at an interactive console: under Wine, a program whose
standard streams are a terminal gets a Windows console (Wine's conhost
drawing on the terminal), so the client takes its wide-character path:
WriteConsoleW for the Chinese text, ReadConsoleW for what is typed.

Run by CTest in the Windows build:
    python3 console_pty_test.py RUNNER CLIENT_AT_EXE
"""

import pathlib
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "e2e"))
from console_session import ConsoleSession  # noqa: E402
from mod_server import ModServer  # noqa: E402

COMMAND = sys.argv[1:]
CLOSING = "按 Enter 键退出...".encode()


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
