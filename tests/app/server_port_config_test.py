#!/usr/bin/env python3
"""QUORVEL_SERVER_PORT is checked when the build is configured: both programs
take it as a number, so anything but a port from 1 to 65535, written as one,
stops the configure step with a message naming it. A port that passes
reaches common/build_config.h as the number, beside the host as C text.

Usage: server_port_config_test.py CMAKE SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile
import unittest

CMAKE = None
SOURCE = None


def configure(build, **cache):
    args = [CMAKE, "-S", SOURCE, "-B", build, "-DQUORVEL_BUILD_TESTS=OFF", "-DQUORVEL_BUILD_BENCH=OFF"]
    args += [f"-D{name}={value}" for name, value in cache.items()]
    return subprocess.run(args, capture_output=True, timeout=300)


class ServerPortConfig(unittest.TestCase):
    def test_what_is_no_port_is_named_and_refused(self):
        for port in ("0", "65536", "99999999999999999999", "", "x", "25555x", "-1", "025555", " 25555", "255.55"):
            with self.subTest(port=port), tempfile.TemporaryDirectory() as build:
                done = configure(build, QUORVEL_SERVER_PORT=port)
                self.assertNotEqual(done.returncode, 0)
                # CMake wraps long messages; the words are checked with the line breaks taken out.
                self.assertIn(f'QUORVEL_SERVER_PORT is "{port}": a port is a whole number from 1 to 65535',
                              " ".join(done.stderr.decode().split()))
                self.assertFalse(os.path.exists(os.path.join(build, "build.ninja")) or
                                 os.path.exists(os.path.join(build, "Makefile")))

    def test_a_port_that_passes_reaches_the_header_as_a_number(self):
        for port in ("1", "65535"):
            with self.subTest(port=port), tempfile.TemporaryDirectory() as build:
                done = configure(build, QUORVEL_SERVER_PORT=port, QUORVEL_SERVER_HOST='mods."x"\\y')
                self.assertEqual(done.returncode, 0, done.stderr.decode())
                with open(os.path.join(build, "src", "common", "generated", "common", "build_config.h")) as f:
                    header = f.read()
                self.assertIn(f"inline constexpr int kServerPort = {port};\n", header)
                self.assertIn('inline constexpr char kServerHost[] = "mods.\\"x\\"\\\\y";\n', header)


if __name__ == "__main__":
    SOURCE = sys.argv.pop()
    CMAKE = sys.argv.pop()
    unittest.main()
