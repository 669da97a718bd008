"""A program at an interactive console: run in a pseudo-terminal, with
everything it drew kept. Under Wine, a program whose standard streams are a
terminal gets a Windows console (Wine's conhost drawing on the terminal), so
the same session serves the native client and quorvel.exe.

    session = ConsoleSession(command, cwd, columns=60, rows=12)
    at = session.read_until("确认操作？（y/n）：".encode())
    session.type("y\\r")     # under Wine: once conhost reads the terminal raw
    session.send("y\\n")     # natively: the terminal's own line discipline
    session.resize(30, 12)  # the window narrowed; the program gets SIGWINCH
    status = session.wait()

`raw` is every byte drawn, control sequences included (to feed a terminal
emulator such as pyte); `screen` is the same without control sequences and
carriage returns; `titles()` the window titles set (Wine's conhost passes a
console's title on to the terminal). Python standard library only.
"""

import fcntl
import os
import pty
import re
import select
import signal
import struct
import termios
import time

TIMEOUT = 60
# Control sequences, and the window titles a program sets (OSC 0).
ESCAPE = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07")
TITLE = re.compile(rb"\x1b\]0;([^\x07]*)\x07")


def _window_size(columns, rows):
    return struct.pack("HHHH", rows, columns, 0, 0)


class ConsoleSession:
    """The client in a pseudo-terminal; `screen` is what it drew, without the
    terminal's control sequences and carriage returns."""

    def __init__(self, command, cwd, columns=None, rows=None):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            if columns is not None:
                # Set before the program starts, so its first look sees it.
                fcntl.ioctl(0, termios.TIOCSWINSZ, _window_size(columns, rows or 24))
            os.chdir(cwd)
            env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
            env["LANG"] = "C.UTF-8"
            os.execvpe(command[0], command, env)
        self.raw = b""
        self.status = None

    @property
    def screen(self):
        return ESCAPE.sub(b"", self.raw).replace(b"\r", b"")

    def titles(self, end=None):
        """The window titles set in what was drawn up to `end` (a raw offset), in order."""
        return [t.decode() for t in TITLE.findall(self.raw[:end])]

    def read_some(self, seconds):
        """Reads what arrives within `seconds`; False once the terminal closed."""
        if not select.select([self.fd], [], [], seconds)[0]:
            return True
        try:
            data = os.read(self.fd, 65536)
        except OSError:  # the terminal closed
            data = b""
        self.raw += data
        return bool(data)

    def read_until(self, expected, start=0):
        deadline = time.monotonic() + TIMEOUT
        while expected not in self.screen[start:]:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise AssertionError(f"timed out waiting for {expected.decode()!r}; screen: {self.screen.decode()!r}")
            if not self.read_some(0):
                raise AssertionError(f"ended before {expected.decode()!r}; screen: {self.screen.decode()!r}")
        return self.screen.index(expected, start) + len(expected)

    def read_raw_until(self, expected, start=0):
        """As read_until, but in the raw bytes, control sequences included."""
        deadline = time.monotonic() + TIMEOUT
        while expected not in self.raw[start:]:
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {expected!r}; raw: {self.raw!r}")
            if not self.read_some(0.1):
                raise AssertionError(f"ended before {expected!r}; raw: {self.raw!r}")
        return self.raw.index(expected, start) + len(expected)

    def type(self, text):
        # Wine's conhost puts the terminal in raw mode when it starts reading;
        # typed before that, the terminal itself would turn CR into LF.
        deadline = time.monotonic() + TIMEOUT
        while termios.tcgetattr(self.fd)[3] & termios.ICANON:
            if time.monotonic() > deadline:
                raise AssertionError("the console never started reading")
            time.sleep(0.02)
        self.send(text)

    def send(self, text):
        """Types `text` at once, as the terminal stands."""
        os.write(self.fd, text.encode())

    def resize(self, columns, rows):
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, _window_size(columns, rows))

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
            self.read_some(0.1)
        # What it drew last may still wait in the terminal.
        while self.read_some(0.1) and select.select([self.fd], [], [], 0)[0]:
            pass
        return self.status

    def close(self):
        if self.status is None and self.running():
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        os.close(self.fd)
