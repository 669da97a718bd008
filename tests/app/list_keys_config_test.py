#!/usr/bin/env python3
"""QUORVEL_LIST_KEYS is checked when the build is configured: every key must
be a P-256 public key in the one-line form, and one that is not fails the
configure step with a message naming it. The keys are made here with openssl.

Usage: list_keys_config_test.py CMAKE SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from list_signing import make_key, pem_body, public_line  # noqa: E402

CMAKE = None
SOURCE = None


class ListKeysConfig(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="quorvel-list-keys-")
        d = cls.tmp.name
        cls.first = public_line(make_key(os.path.join(d, "first.pem")))
        cls.second = public_line(make_key(os.path.join(d, "second.pem")))
        cls.p384 = public_line(make_key(os.path.join(d, "p384.pem"), curve="P-384"))
        rsa = os.path.join(d, "rsa.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", rsa],
                       check=True, capture_output=True, timeout=60)
        cls.rsa = public_line(rsa)
        cls.compressed = pem_body(subprocess.run(
            ["openssl", "ec", "-in", os.path.join(d, "first.pem"), "-pubout", "-conv_form", "compressed"],
            check=True, capture_output=True, timeout=60).stdout)
        with open(os.path.join(d, "first.pem")) as f:
            cls.private = pem_body(f.read().encode())

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def check(self, keys):
        with tempfile.TemporaryDirectory() as cwd:
            return subprocess.run([CMAKE, f"-DQUORVEL_LIST_KEYS={keys}", "-P",
                                   os.path.join(SOURCE, "cmake", "ListKeys.cmake")],
                                  cwd=cwd, capture_output=True, timeout=120)

    def test_keys_in_the_one_form_pass(self):
        for keys in ("", self.first, f"{self.first};{self.second}"):
            done = self.check(keys)
            self.assertEqual(done.returncode, 0, done.stderr.decode())

    def test_anything_else_is_named_and_refused(self):
        # CMake wraps long messages; the words are checked with the line breaks taken out.
        cases = {
            "not base64": ("not a key", 1, "it is not base64 on one line"),
            "broken into lines": (self.first[:64] + "\n" + self.first[64:], 1, "not base64 on one line"),
            "not a public key": ("aGVsbG8=", 1, "openssl cannot read it as a public key"),
            "a private key": (self.private, 1, "openssl cannot read it as a public key"),
            "on another curve": (self.p384, 1, "it is a key on the curve secp384r1"),
            "RSA": (self.rsa, 1, "it is not an elliptic-curve key"),
            "the point compressed": (self.compressed, 1, f'the same key in that form is "{self.first}"'),
            "the second of two": (f"{self.first};{self.p384}", 2, "on the curve secp384r1"),
        }
        for what, (keys, number, says) in cases.items():
            with self.subTest(what):
                done = self.check(keys)
                self.assertNotEqual(done.returncode, 0)
                message = " ".join(done.stderr.decode().split())
                bad = keys.split(";")[number - 1]
                self.assertIn(f'QUORVEL_LIST_KEYS: key {number} ("{" ".join(bad.split())}") is not a P-256 public key',
                              message)
                self.assertIn(says, message)

    def test_the_configure_step_fails_on_a_bad_key(self):
        with tempfile.TemporaryDirectory() as build:
            done = subprocess.run([CMAKE, "-S", SOURCE, "-B", build, "-DQUORVEL_BUILD_TESTS=OFF",
                                   "-DQUORVEL_BUILD_BENCH=OFF", f"-DQUORVEL_LIST_KEYS={self.first};{self.rsa}"],
                                  capture_output=True, timeout=300)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn(f'QUORVEL_LIST_KEYS: key 2 ("{self.rsa}") is not a P-256 public key',
                      " ".join(done.stderr.decode().split()))


if __name__ == "__main__":
    SOURCE = sys.argv.pop()
    CMAKE = sys.argv.pop()
    unittest.main()
