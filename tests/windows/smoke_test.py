"""quorvel.exe starts under Wine and ends a run through the closing text.

Run by CTest in the Windows build: python3 smoke_test.py EMULATOR... EXE
"""

import subprocess
import sys
import tempfile

CLOSING = "\n按 Enter 键退出...\n".encode()
NO_FOLDER = "错误：无法找到 mods 文件夹 - no folder named mods below the working directory".encode()


def main():
    command = sys.argv[1:]
    with tempfile.TemporaryDirectory(prefix="quorvel-smoke-") as workdir:
        done = subprocess.run(command, cwd=workdir, input=b"", capture_output=True, timeout=60)
    expected = NO_FOLDER + CLOSING
    if done.stdout != expected or done.returncode != 1:
        print(f"expected status 1 and {expected!r}\ngot status {done.returncode} and {done.stdout!r}\n"
              f"stderr {done.stderr!r}")
        return 1
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
