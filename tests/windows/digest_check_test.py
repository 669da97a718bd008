"""The Windows build's SHA-256 (BCrypt, under Wine) gives the same digests as
OpenSSL (Python's hashlib) on the same files, at sizes around the digest's
block and the inventory's read chunk.

Run by CTest: python3 digest_check_test.py EMULATOR... DIGEST_FILES_EXE
"""

import hashlib
import os
import random
import subprocess
import sys
import tempfile

CHUNK = 1 << 20  # the inventory's read size


def main():
    command = sys.argv[1:]
    rng = random.Random(8)
    sizes = [0, 1, 55, 56, 63, 64, 65, 1000, CHUNK - 1, CHUNK, CHUNK + 1, 3 * CHUNK + 7]
    with tempfile.TemporaryDirectory(prefix="quorvel-digest-") as folder:
        names = []
        expected = {}
        for size in sizes:
            name = f"f{size}.bin"
            data = rng.randbytes(size)
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
            names.append(name)
            expected[name] = hashlib.sha256(data).hexdigest()
        done = subprocess.run(command + names, cwd=folder, capture_output=True, timeout=120)
    got = dict(reversed(line.split(" ", 1)) for line in done.stdout.decode().splitlines())
    failed = [n for n in names if got.get(n) != expected[n]]
    if done.returncode != 0 or failed:
        print(f"status {done.returncode}; differing: {failed}\n{done.stdout!r}\n{done.stderr!r}")
        print(f"0 passed, 1 failed")
        return 1
    print(f"{len(names)} files agree; {done.stderr.decode().strip()}")
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
