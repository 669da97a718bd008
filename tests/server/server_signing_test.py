#!/usr/bin/env python3
"""Tests of the built quorvel-server's signing: the key commands, the key
file checks at start, and a signed /list that openssl verifies, in every
form a client or a cache gets it (plain, gzip, HEAD, 304). Keys are made
here with the server itself and with openssl.

Usage: server_signing_test.py PATH_TO_QUORVEL_SERVER
"""
import gzip
import json
import os
import stat
import subprocess
import sys
import time
import unittest

from server_case import PATIENCE, ServerCase, write

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from list_signing import (DAY, SIGNATURE_HEADER, make_key, pem_body, public_line,  # noqa: E402
                          public_pem, utc_seconds, verify)


class SigningTest(ServerCase):
    def run_server(self, *args):
        return subprocess.run([self.binary, *args], capture_output=True, timeout=PATIENCE)

    def assertNoKeyIn(self, key_base64, text):
        # Past the fixed opening that every such key shares: its own bytes.
        for at in range(36, len(key_base64) - 12, 12):
            self.assertNotIn(key_base64[at:at + 12], text)

    def key_path(self, name):
        return os.path.join(self.root, name)

    def test_keygen_writes_an_owner_only_key_once_and_prints_its_public_key(self):
        path = self.key_path("signing.pem")
        made = self.run_server("keygen", path)
        self.assertEqual(made.returncode, 0, made.stderr.decode())
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        line = made.stdout.decode()
        self.assertEqual(line, public_line(path) + "\n")
        self.assertIn(f"-DQUORVEL_LIST_KEYS={line.strip()}", made.stderr.decode())
        with open(path, "rb") as f:
            pem = f.read()
        self.assertTrue(pem.startswith(b"-----BEGIN PRIVATE KEY-----\n"), pem[:40])
        again = self.run_server("keygen", path)
        self.assertEqual(again.returncode, 1)
        self.assertIn(f"错误：无法写入签名密钥 {path} - 该路径已存在", again.stderr.decode())
        with open(path, "rb") as f:
            self.assertEqual(f.read(), pem)
        # Under a umask that would leave it readable by all, still 0600.
        loose = self.key_path("loose.pem")
        done = subprocess.run([self.binary, "keygen", loose], capture_output=True, timeout=PATIENCE,
                              preexec_fn=lambda: os.umask(0))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(loose).st_mode), 0o600)

    def test_public_key_of_keys_openssl_makes(self):
        sec1 = self.key_path("sec1.pem")
        subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-out", sec1], check=True,
                       capture_output=True, timeout=PATIENCE)
        os.chmod(sec1, 0o600)
        pkcs8 = make_key(self.key_path("pkcs8.pem"))
        for path in (sec1, pkcs8):
            with self.subTest(os.path.basename(path)):
                shown = self.run_server("public-key", path)
                self.assertEqual(shown.returncode, 0, shown.stderr.decode())
                expected = subprocess.run(["openssl", "ec", "-in", path, "-pubout"], capture_output=True,
                                          check=True, timeout=PATIENCE).stdout
                self.assertEqual(shown.stdout.decode(), pem_body(expected) + "\n")

    def test_a_key_file_that_is_unfit_stops_the_server_at_start(self):
        good = make_key(self.key_path("good.pem"))
        with open(good, "rb") as f:
            secret = pem_body(f.read())
        def copy(name, mode, data=None):
            path = self.key_path(name)
            if data is None:
                with open(good, "rb") as f:
                    data = f.read()
            write(path, data)
            os.chmod(path, mode)
            return path
        p384 = make_key(self.key_path("p384.pem"), curve="P-384")
        rsa = self.key_path("rsa.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", rsa],
                       check=True, capture_output=True, timeout=PATIENCE)
        encrypted = self.key_path("encrypted.pem")
        subprocess.run(["openssl", "pkey", "-in", good, "-aes256", "-passout", "pass:secret", "-out", encrypted],
                       check=True, capture_output=True, timeout=PATIENCE)
        os.chmod(encrypted, 0o600)
        directory = self.key_path("a-directory")
        os.mkdir(directory, 0o700)
        cases = {
            "readable by others": (copy("others.pem", 0o644), "同组或其他用户可以访问它（权限 0644）"),
            "readable by the group": (copy("group.pem", 0o640), "（权限 0640）"),
            "missing": (self.key_path("missing.pem"), "No such file or directory"),
            "a directory": (directory, "不是普通文件"),
            "not a key": (copy("text.pem", 0o600, b"hello\n"), "不是 PEM 格式的私钥"),
            "a public key": (copy("public.pem", 0o600, public_pem(good)), "不是 PEM 格式的私钥"),
            "on another curve": (p384, "不是 P-256 私钥，而是 secp384r1 曲线上的 EC 密钥"),
            "not EC": (rsa, "不是 P-256 私钥，而是 RSA 密钥"),
            "encrypted": (encrypted, "私钥已加密"),
        }
        for what, (path, says) in cases.items():
            with self.subTest(what):
                done = self.run_server("--listen", "127.0.0.1:0", "--signing-key", path, self.pub)
                self.assertEqual(done.returncode, 1, done)
                self.assertEqual(done.stdout, b"")  # no ready line: it never served
                message = done.stderr.decode()
                self.assertIn(f"错误：无法使用签名密钥 {path} - ", message)
                self.assertIn(says, message)
                self.assertNoKeyIn(secret, message)

    def test_a_signed_list_verifies_in_every_form_it_is_sent(self):
        key = self.key_path("signing.pem")
        self.assertEqual(self.run_server("keygen", key).returncode, 0)
        public = public_pem(key)
        for name in ("a.jar", "b.jar"):
            write(os.path.join(self.pub, name), name.encode() * 200)
        before = int(time.time())
        server = self.start("--signing-key", key, "--list-validity", "3", listed=True)
        status, headers, body = server.get("/list")
        self.assertEqual(status, 200)
        signature = headers[SIGNATURE_HEADER.lower()]
        self.assertTrue(verify(public, body, signature, self.root))
        self.assertFalse(verify(public, body.replace(b"a.jar", b"A.jar"), signature, self.root))
        doc = json.loads(body)
        self.assertEqual(list(doc), ["issued", "expires", "mods", "delete"])
        self.assertEqual([m["name"] for m in doc["mods"]], ["a.jar", "b.jar"])
        issued, expires = utc_seconds(doc["issued"]), utc_seconds(doc["expires"])
        self.assertLessEqual(before - 1, issued)
        self.assertLessEqual(issued, int(time.time()))
        self.assertEqual(expires - issued, 3 * DAY)

        # The same signature over the decoded bytes of the gzip form, on HEAD,
        # and on a 304 that refreshes a cached copy.
        status, zipped_headers, zipped = server.get("/list", {"Accept-Encoding": "gzip"})
        self.assertEqual(zipped_headers.get("content-encoding"), "gzip")
        self.assertEqual(gzip.decompress(zipped), body)
        self.assertEqual(zipped_headers[SIGNATURE_HEADER.lower()], signature)
        for request_headers in ({}, {"Accept-Encoding": "gzip"}):
            status, head_headers, _ = server.request("HEAD", "/list", request_headers)
            self.assertEqual((status, head_headers[SIGNATURE_HEADER.lower()]), (200, signature))
        for tag, offered in ((headers["etag"], {}), (zipped_headers["etag"], {"Accept-Encoding": "gzip"})):
            status, fresh, _ = server.get("/list", {"If-None-Match": tag, **offered})
            self.assertEqual((status, fresh.get(SIGNATURE_HEADER.lower())), (304, signature))

        # A change is signed when it is published.
        write(os.path.join(self.pub, "c.jar"), b"c")
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            status, headers, body = server.get("/list")
            if b"c.jar" in body:
                break
            time.sleep(0.05)
        self.assertIn(b"c.jar", body)
        self.assertTrue(verify(public, body, headers[SIGNATURE_HEADER.lower()], self.root))
        _, log = self.stop(server)
        with open(key, "rb") as f:
            self.assertNoKeyIn(pem_body(f.read()), log)

    def test_without_a_key_lists_go_unsigned(self):
        write(os.path.join(self.pub, "a.jar"), b"a")
        server = self.start(listed=True)
        for request_headers in ({}, {"Accept-Encoding": "gzip"}):
            status, headers, body = server.get("/list", request_headers)
            self.assertEqual(status, 200)
            self.assertNotIn(SIGNATURE_HEADER.lower(), headers)
        self.assertEqual(list(json.loads(server.get("/list")[2])), ["mods", "delete"])

    def test_validity_days_out_of_range_are_refused(self):
        for days in ("0", "366", "x"):
            done = self.run_server("--list-validity", days, self.pub)
            self.assertEqual(done.returncode, 2, days)
            self.assertIn("选项 --list-validity 的参数应为 1 到 365 之间的整数", done.stderr.decode())


if __name__ == "__main__":
    ServerCase.binary = sys.argv.pop(1)
    unittest.main()
