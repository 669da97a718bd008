#!/usr/bin/env python3
"""The cost of checking a signed list, on Linux and under Wine.

Makes a list of 5,000 mods (about 0.65 MB) with its validity members, a
P-256 key and the list's signature (openssl), then runs list_verify_bench
of the native build and, when given, of a Windows build under Wine, and
prints their figures (see bench/list_verify_bench.cc).

Usage: bench/list_verify_bench.py [BUILD_DIR] [WINDOWS_BUILD_DIR]
         (default: build; each is configured with the benchmarks on, a new
          Windows one with the mingw-w64 toolchain, and list_verify_bench is
          built in it first)
"""

import hashlib
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from bench_support import built_program  # noqa: E402
from list_signing import DAY, make_key, public_line, sign, signed_document  # noqa: E402

MODS = 5000


def main():
    native = built_program("list_verify_bench", sys.argv[1] if len(sys.argv) > 1 else "build")
    windows = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
    windows_program = built_program("list_verify_bench", windows, windows=True) if windows else None
    with tempfile.TemporaryDirectory(prefix="quorvel-verify-bench-") as tmp:
        doc = {"mods": [{"name": f"mod-{i:05d}-1.2.3.jar", "hash": hashlib.sha256(b"%d" % i).hexdigest()}
                        for i in range(MODS)], "delete": {}}
        now = time.time()
        body = signed_document(doc, now, now + 7 * DAY)
        body_path = os.path.join(tmp, "list.json")
        with open(body_path, "wb") as f:
            f.write(body)
        key = make_key(os.path.join(tmp, "key.pem"))
        args = [body_path, sign(key, body), public_line(key)]
        print("== Linux (OpenSSL)", flush=True)
        subprocess.run([native, *args], check=True)
        if windows:
            print("== Windows build under Wine (BCrypt)", flush=True)
            env = dict(os.environ, WINEDEBUG="-all",
                       WINEPREFIX=os.environ.get("WINEPREFIX", os.path.join(windows, "wineprefix")))
            wine_body = "Z:" + body_path.replace("/", "\\")
            subprocess.run(["wine", windows_program, wine_body, *args[1:]],
                           check=True, env=env)


if __name__ == "__main__":
    main()
