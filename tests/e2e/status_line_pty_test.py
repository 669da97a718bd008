"""The status line at an interactive console: the client in a pseudo-terminal
while mods download slowly and while the inventory waits on a file, its
output fed through a terminal emulator (pyte) to see what the player sees.

Run by CTest, natively and under Wine (QUORVEL_PLATFORM=windows):
    python3 status_line_pty_test.py [RUNNER] CLIENT_AT

pyte is Debian's python3-pyte, for /usr/bin/python3; without it every test
skips and the script ends with status 77 (CTest's skip).
"""

import hashlib
import json
import os
import pathlib
import re
import shutil
import sys
import tempfile
import time
import unittest
import urllib.parse

from console_session import ConsoleSession
from mod_server import ModServer, generated_sha256

try:
    import pyte
    import wcwidth
except ImportError:  # the tests say so and skip
    pyte = None

# Absolute, as the client starts in its own working directory.
COMMAND = [os.path.abspath(arg) if os.path.exists(arg) else arg for arg in sys.argv[1:]]
WINDOWS = os.environ.get("QUORVEL_PLATFORM") == "windows"
SETTINGS_NAME = "Quorvel配置文件.json"
CLOSING = "按 Enter 键退出...".encode()
CONFIRM = "确认操作？（y/n）：".encode()
MIB = 1 << 20
STAMP = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")
# Natively the status line is drawn as CR, its text over the old one,
# erase-below and a CR that parks the cursor at its start; erased alone, it
# is CR, erase-below.
DRAW = re.compile(rb"\r([^\r\n\x1b]+)\x1b\[J\r")
ERASE = re.compile(rb"\r\x1b\[J")


def sha(data):
    return hashlib.sha256(data).hexdigest()


def close_quietly(fd):
    try:
        os.close(fd)
    except OSError:
        pass  # closed already


def render(raw, columns, rows, resize=None):
    """The rows a terminal shows for `raw`, scroll-back first, right blanks
    and trailing empty rows dropped. `resize` = (offset, columns, rows): the
    window changed once that much had been drawn."""
    screen = pyte.HistoryScreen(columns, rows, history=1000)
    stream = pyte.ByteStream(screen)
    if resize:
        offset, new_columns, new_rows = resize
        stream.feed(raw[:offset])
        screen.resize(new_rows, new_columns)
        raw = raw[offset:]
    stream.feed(raw)
    lines = ["".join(line[x].data for x in range(screen.columns)).rstrip() for line in screen.history.top]
    lines += [row.rstrip() for row in screen.display]
    while lines and not lines[-1]:
        lines.pop()
    return lines


@unittest.skipIf(pyte is None, "pyte is missing (Debian python3-pyte, for /usr/bin/python3)")
class StatusLineAtAConsole(unittest.TestCase):
    def setUp(self):
        self.workdir = pathlib.Path(tempfile.mkdtemp(prefix="quorvel-status-"))
        self.addCleanup(shutil.rmtree, self.workdir, ignore_errors=True)
        (self.workdir / "mods").mkdir()
        (self.workdir / SETTINGS_NAME).write_bytes(b'{"mods_folder":"mods"}')

    def serve(self, mods, routes=None):
        routes = dict(routes or {})
        routes["/list"] = {"body": json.dumps({"mods": mods, "delete": {}})}
        server = ModServer(routes).start()
        self.addCleanup(server.stop)
        self.server = server
        return server

    def serve_slow_downloads(self, delays):
        """One MiB for each name, each body sent after its delay."""
        mods, routes = [], {}
        for seed, (name, delay) in enumerate(delays):
            routes["/download?file=" + urllib.parse.quote_plus(name)] = {
                "generate": {"size": MIB, "seed": seed}, "body_delay": delay}
            mods.append({"name": name, "hash": generated_sha256(MIB, seed)})
        return self.serve(mods, routes)

    def start(self, server, columns, rows):
        session = ConsoleSession(COMMAND + [server.url], self.workdir, columns, rows)
        self.addCleanup(session.close)
        return session

    def answer(self, session, text):
        # A Windows console ends a typed line with CR; a terminal with LF.
        if WINDOWS:
            session.type(text + "\r")
        else:
            session.send(text + "\n")

    def finish(self, session):
        try:
            session.read_until(CLOSING)
        except AssertionError as failure:
            # Whether the client still runs, and what it asked for, tell a
            # run that hung from one that went wrong.
            asked = [r.target for r in self.server.requests()]
            state = "still runs" if session.running() else "has ended"
            raise AssertionError(f"{failure}; the client {state}; the server was asked for {asked}") from None
        self.answer(session, "")
        self.assertEqual(session.wait(), 1)

    def await_bottom_row(self, session, pattern, columns, rows):
        """The rows shown once the last one matches `pattern`: what was read
        may end inside a drawing (Wine's conhost draws a row in pieces)."""
        deadline = time.monotonic() + 60
        last_rows = []  # each last row seen, for the failure's message
        while True:
            shown = render(session.raw, columns, rows)
            if shown and re.match(pattern, shown[-1]):
                return shown
            if shown and (not last_rows or last_rows[-1] != shown[-1]):
                last_rows.append(shown[-1])
            if time.monotonic() > deadline:
                self.fail(f"the last row never matched {pattern!r}: {shown!r}; last rows seen: {last_rows!r}")
            session.read_some(0.1)

    def assertNoStatusLeft(self, rows, words):
        left = [row for row in rows if words in row]
        self.assertEqual(left, [], "the status line was left on the screen or in the scroll-back")

    def assertStatusDrawsNatively(self, raw, columns, words):
        """The escape sequences, reasoned about: every drawing is one line
        that fits, and without the drawings and erasures what is left is
        plain text, lines whole."""
        if WINDOWS:
            return  # Wine's conhost draws its own way; the screen is checked instead
        draws = [text.decode() for text in DRAW.findall(raw)]
        self.assertTrue(draws)
        for text in draws:
            self.assertTrue(text.startswith(words), text)
            self.assertLessEqual(wcwidth.wcswidth(text), columns - 1, text)
        plain = ERASE.sub(b"", DRAW.sub(b"", raw))
        self.assertNotIn(b"\x1b", plain)
        self.assertNotIn(words.encode(), plain)
        return plain

    def test_download_status_line_then_a_clean_screen(self):
        columns, rows = 64, 12
        names = ["a.jar", "b.jar", "c.jar", "模组.jar"]
        server = self.serve_slow_downloads(zip(names, [0.3, 1.2, 1.8, 2.4]))
        session = self.start(server, columns, rows)
        session.read_until(CONFIRM)
        self.answer(session, "y")

        # Mid-download: the line stands below the log, cut to the window.
        at = session.read_until("下载完成：a.jar".encode())
        session.read_until("下载中：1/4 个文件".encode(), at)
        middle = self.await_bottom_row(session, r"^下载中：[1-3]/4 个文件，", columns, rows)
        self.assertLessEqual(wcwidth.wcswidth(middle[-1]), columns - 1)
        self.assertTrue(STAMP.match(middle[-2]), middle)
        print("\nmid-download:\n" + "\n".join(middle[-rows:]))
        # Once every response has announced its length, the total is known.
        session.read_until("/ 4.0 MiB".encode(), at)

        self.finish(session)
        final = render(session.raw, columns, rows)
        print("at the end, scroll-back and screen:\n" + "\n".join(final))
        self.assertNoStatusLeft(final, "下载中")
        # The dialogue, then every log line whole, then the outcome line.
        heading = final.index("以下 mod 需要下载：")
        self.assertEqual(final[:heading], [])
        self.assertEqual(final[heading + 1:heading + 7], ["  - " + n for n in names] + ["确认操作？（y/n）：", "y"])
        log = final[heading + 7:-3]
        messages = [STAMP.match(row).group(1) if STAMP.match(row) else row for row in log]
        self.assertEqual([m for m in messages if "已加入下载队列" in m],
                         [f"({k}/4) 已加入下载队列：{n}" for k, n in enumerate(names, start=1)])
        self.assertEqual(sorted(m for m in messages if "已加入下载队列" not in m),
                         sorted("下载完成：" + n for n in names))
        self.assertTrue(all(STAMP.match(row) for row in log), log)
        self.assertEqual(final[-3:], ["所有 mod 已更新完毕。", "", "按 Enter 键退出..."])

        # The window's title: the progress in short while it downloads, put
        # back before the outcome line. (Natively the title is left alone.)
        outcome_at = session.raw.index("所有 mod 已更新完毕。".encode())
        titles = session.titles(outcome_at)
        if WINDOWS:
            progress = [t for t in titles if t.startswith("Quorvel - ")]
            self.assertTrue(progress, titles)
            self.assertTrue(all(re.fullmatch(r"Quorvel - 下载中 [0-4]/4", t) for t in progress), titles)
            # The title the window had: none in a fresh Wine console, unless
            # conhost told one before ours.
            original = "" if titles[0].startswith("Quorvel - ") else titles[0]
            self.assertEqual(titles[-1], original, titles)
            self.assertEqual(session.titles()[len(titles):], [], "a title set after the stage ended")
        else:
            self.assertEqual(titles, [])

        plain = self.assertStatusDrawsNatively(session.raw, columns, "下载中：")
        if plain is not None:
            # Every line written whole; the line erased just before the outcome.
            lines = plain.decode().replace("\r\n", "\n").split("\n")
            self.assertEqual([STAMP.sub(r"\1", line) for line in lines if STAMP.match(line)], messages)
            outcome = session.raw.index("所有 mod 已更新完毕。".encode())
            self.assertTrue(session.raw[:outcome].endswith(b"\r\x1b[J"))
        for name in names:
            self.assertEqual(os.path.getsize(self.workdir / "mods" / name), MIB)

        # The run's log holds the dialogue and the log lines, none of the
        # status line's drawings.
        log = (self.workdir / "Quorvel日志.txt").read_bytes()
        self.assertTrue(log.startswith(b"\xef\xbb\xbf"), log[:40])
        self.assertNotIn(b"\x1b", log)
        self.assertNotIn(b"\r", log)
        self.assertNotIn("下载中".encode(), log)
        logged = log[3:].decode().split("\n")
        self.assertEqual([STAMP.sub(r"\1", line) for line in logged if STAMP.match(line)], messages)
        self.assertEqual(logged[-4:], ["所有 mod 已更新完毕。", "", "按 Enter 键退出...", ""])

    def test_narrowed_window_cuts_the_next_drawing(self):
        if WINDOWS:
            self.skipTest("Wine's conhost keeps the width it started with when the terminal is narrowed, "
                          "so the program is never told; a Windows console's resizing cannot be seen here")
        columns, rows = 80, 12
        server = self.serve_slow_downloads([("a.jar", 1.0), ("b.jar", 2.0)])
        session = self.start(server, columns, rows)
        session.read_until(CONFIRM)
        self.answer(session, "y")
        resized_at = session.read_raw_until("下载中：".encode())
        session.resize(30, rows)
        self.finish(session)

        # A drawing already on its way at the old width wraps in any terminal
        # that shows it after the narrowing, and no program can take that
        # back; so the terminal is narrowed where the program has learned of
        # it: from there on, every drawing fits the new width.
        after = list(DRAW.finditer(session.raw, resized_at))
        fitting = len(after)
        while fitting > 0 and wcwidth.wcswidth(after[fitting - 1].group(1).decode()) <= 29:
            fitting -= 1
        self.assertLess(fitting, len(after), [m.group(1).decode() for m in after])
        narrowed_at = after[fitting].start()
        final = render(session.raw, columns, rows, resize=(narrowed_at, 30, rows))
        self.assertNoStatusLeft(final, "下载中")
        self.assertEqual(final[-3:], ["所有 mod 已更新完毕。", "", "按 Enter 键退出..."])

    def test_inventory_status_line_while_a_file_holds_it_up(self):
        columns, rows = 64, 12
        mods = self.workdir / "mods"
        (mods / "a.jar").write_bytes(b"a" * 1000)
        (mods / "b.jar").write_bytes(b"b" * 2000)
        listed = [{"name": "a.jar", "hash": sha(b"a" * 1000)}, {"name": "b.jar", "hash": sha(b"b" * 2000)}]
        # The inventory stops at a FIFO until the test writes into it, after
        # digesting the two files listed before it. Opening one waits for a
        # writer natively; Wine opens it at once and its read waits, so the
        # test holds a writer from the start there.
        os.mkfifo(mods / "held.jar")
        listed.append({"name": "held.jar", "hash": sha(b"held")})
        writer = os.open(mods / "held.jar", os.O_RDWR | os.O_NONBLOCK) if WINDOWS else None
        if writer is not None:
            self.addCleanup(close_quietly, writer)
        server = self.serve(listed)
        session = self.start(server, columns, rows)
        if WINDOWS:
            # Wine's conhost counts a Chinese character as one cell where the
            # terminal shows two, so what it redraws of a row that stays the
            # same may end early; the line's start, and the window's title
            # with the count, are what it shows for certain.
            middle = self.await_bottom_row(session, r"^正在计算哈希值：2 个", columns, rows)
            self.assertEqual(len(middle), 1, middle)
            session.read_raw_until("\x1b]0;Quorvel - 计算哈希值 2 个文件\x07".encode())
        else:
            middle = self.await_bottom_row(session, r"^正在计算哈希值：", columns, rows)
            self.assertEqual(middle, ["正在计算哈希值：2 个文件，2.9 KiB"])
        # Natively the client waits in its open, so a writer that does not
        # wait finds it.
        fifo = writer if WINDOWS else os.open(mods / "held.jar", os.O_WRONLY | os.O_NONBLOCK)
        os.write(fifo, b"held")
        os.close(fifo)
        expected = ["所有 mod 都是最新的，无需更新。"]
        self.finish(session)
        final = render(session.raw, columns, rows)
        self.assertEqual(final, expected + ["", "按 Enter 键退出..."])
        self.assertStatusDrawsNatively(session.raw, columns, "正在计算哈希值：")


if __name__ == "__main__":
    result = unittest.main(argv=sys.argv[:1], verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if pyte is None else 0)
