"""A signed list, end to end: a client with list keys takes only a list
signed by one of them, whose validity covers its clock; anything else ends
the run at the fetch with the folder untouched. A client without keys
ignores signatures and validity members alike. The keys are made here with
openssl, except those built into the keyed test client (made when the build
was configured, as a release build gets QUORVEL_LIST_KEYS)."""

import json
import os
import pathlib
import shutil
import tempfile
import time
import unittest

from harness import CLOSING, CONFIRM_PROMPT
from list_signing import DAY, SIGNATURE_HEADER, make_key, public_line, sign, signed_document, utc_text
from test_sync import ALL_UPDATED, SyncScenario, download_list, removal_line, sha

VERIFY = "错误：无法验证服务器的 mod 列表 - ".encode()
PARSE = "错误：无法解析服务器响应 - ".encode()
NEW = b"the published version"
OLD = b"the retired version"


class SignedList(SyncScenario):
    """mods/old.jar is listed for removal and new.jar for download: a list
    that is taken changes the folder, one that is refused leaves it."""

    @classmethod
    def setUpClass(cls):
        cls.keydir = pathlib.Path(tempfile.mkdtemp(prefix="quorvel-keys-"))
        cls.keys = {name: make_key(cls.keydir / f"{name}.pem") for name in ("first", "second", "stranger")}
        cls.trusted = [f"--list-key={public_line(cls.keys[n])}" for n in ("first", "second")]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keydir, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.write_file("mods/old.jar", OLD)
        self.doc = {"mods": [{"name": "new.jar", "hash": sha(NEW)}], "delete": {"old.jar": sha(OLD)}}
        self.server.set_route("/download?file=new.jar", body=NEW)

    def serve(self, body, signature=None, **route):
        headers = {SIGNATURE_HEADER: signature} if signature is not None else {}
        self.server.set_route("/list", body=body, headers=headers, **route)

    def signed(self, key="first", issued_ago=60, valid=7 * DAY, doc=None):
        now = time.time()
        body = signed_document(doc or self.doc, now - issued_ago, now - issued_ago + valid)
        return body, sign(self.keys[key], body)

    def run_trusting(self, stdin=b"y\ny\n\n", client=None, args=None):
        self.requests_before = len(self.server.requests())
        return self.run_client(stdin, base_url=self.server.url, client=client,
                               args=self.trusted if args is None else args)

    def assertTaken(self, run):
        self.assertEqual(run.stdout, removal_line("old.jar") + CONFIRM_PROMPT + download_list("new.jar")
                         + CONFIRM_PROMPT + ALL_UPDATED + CLOSING, run)
        self.assertEqual(self.mods(), ["new.jar"])
        self.assertEqual(self.read("new.jar"), NEW)

    def assertRefused(self, run, prefix, *says):
        self.assertTrue(run.stdout.startswith(prefix), run)
        self.assertTrue(run.stdout.endswith(CLOSING), run)
        self.assertEqual(run.stdout.count(b"\n"), 2, run)  # the message, the closing text
        for part in says:
            self.assertIn(part.encode(), run.stdout)
        self.assertEndsRun(run)
        self.assertEqual(self.mods(), ["old.jar"])
        self.assertEqual(self.read("old.jar"), OLD)
        asked = [r.target for r in self.server.requests()[self.requests_before:]]
        self.assertEqual([t for t in asked if t.startswith("/download")], [])

    def test_taken_with_either_key_plain_gzip_or_redirected(self):
        cases = {
            "the first key": ("first", {}),
            "the second key": ("second", {}),
            "a gzip-coded body": ("first", {"gzip": True}),
        }
        for what, (key, route) in cases.items():
            with self.subTest(what):
                self.write_file("mods/old.jar", OLD)
                (self.workdir / "mods" / "new.jar").unlink(missing_ok=True)
                body, signature = self.signed(key)
                self.serve(body, signature, **route)
                self.assertTaken(self.run_trusting())
                if route.get("gzip"):
                    self.assertEqual(self.server.requests()[-2].header("Accept-Encoding"), "gzip")
        # The signature that counts is the final response's, after redirects.
        self.write_file("mods/old.jar", OLD)
        (self.workdir / "mods" / "new.jar").unlink()
        body, signature = self.signed()
        self.server.set_route("/list", redirects=2, to="/real")
        self.server.set_route("/real", body=body, headers={SIGNATURE_HEADER: signature})
        self.assertTaken(self.run_trusting())

    def test_refused_unless_signed_and_valid(self):
        now = time.time()
        body, signature = self.signed()
        stranger = self.signed("stranger")
        changed = body.replace(sha(NEW).encode(), sha(b"an attacker's file").encode())
        ahead = self.signed(issued_ago=-3 * DAY)
        expired = self.signed(issued_ago=8 * DAY)

        def with_members(**members):
            doc = {**members, **self.doc}
            data = json.dumps(doc).encode()
            return data, sign(self.keys["first"], data)

        cases = {
            "one byte changed after signing": ((changed, signature), "does not match the list with any of the 2 keys"),
            "signed with another key": (stranger, "does not match"),
            "no signature header": ((body, None), "has no Quorvel-Signature header"),
            "not base64": ((body, signature[:-2] + "*="), "is not base64"),
            "63 bytes": ((body, signature[:84]), "holds 63 bytes, not the 64 of a signature"),
            "expired": (expired, "the list has expired"),
            "issued days ahead": (ahead, "more than a day ahead of this computer's clock"),
            "no issued": (with_members(expires="2999-01-01T00:00:00Z"), 'no "issued" time'),
            "no validity at all": (with_members(), 'no "issued" time'),
            "expires malformed": (with_members(issued=utc_text(now), expires="2999-01-01 00:00:00"),
                                  '"expires" member is not a time such as 2026-12-17T04:40:00Z'),
            "expires a number": (with_members(issued=utc_text(now), expires=int(now) + DAY),
                                 '"expires" member is a number'),
        }
        for what, ((data, header), says) in cases.items():
            with self.subTest(what):
                self.serve(data, header)
                self.assertRefused(self.run_trusting(b"y\ny\n\n"), VERIFY, says)
        # The time window shows both times and the computer's clock.
        self.serve(*expired)
        run = self.run_trusting(b"\n")
        for member in ("issued", "expires"):
            self.assertIn(f"{member} {json.loads(expired[0])[member]}".encode(), run.stdout)
        self.assertRegex(run.stdout.decode(), r"this computer's clock says \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \(UTC\)")

    def test_a_signed_body_that_does_not_parse_is_a_parse_failure(self):
        data = b'{"mods": [{"name": 7}]}'
        self.serve(data, sign(self.keys["first"], data))
        self.assertRefused(self.run_trusting(b"\n"), PARSE, "mods[0].name is a number, not a string")

    def test_a_signature_on_a_redirect_is_not_the_lists(self):
        body, signature = self.signed()
        self.server.set_route("/list", redirects=1, to="/real", headers={SIGNATURE_HEADER: signature})
        self.server.set_route("/real", body=body)
        self.assertRefused(self.run_trusting(b"\n"), VERIFY, "has no Quorvel-Signature header")

    def test_without_keys_signatures_and_validity_are_ignored(self):
        body, _ = self.signed(issued_ago=30 * DAY)  # long expired
        self.serve(body, "not a signature at all")
        self.assertTaken(self.run_trusting(args=[]))

    def test_keys_built_in_when_configured_verify(self):
        keydir = pathlib.Path(os.environ.get("QUORVEL_TEST_KEY_DIR", ""))
        built_in = sorted(keydir.glob("built-in-*.pem")) if keydir.parts else []
        if len(built_in) != 2:
            raise RuntimeError("QUORVEL_TEST_KEY_DIR holds no built-in test keys (CTest sets it)")
        for key in built_in:
            with self.subTest(key.name):
                self.write_file("mods/old.jar", OLD)
                (self.workdir / "mods" / "new.jar").unlink(missing_ok=True)
                now = time.time()
                body = signed_document(self.doc, now, now + DAY)
                self.serve(body, sign(key, body))
                self.assertTaken(self.run_trusting(client="QUORVEL_CLIENT_KEYED_BIN", args=[]))
        self.write_file("mods/old.jar", OLD)
        (self.workdir / "mods" / "new.jar").unlink()
        self.serve(*self.signed())  # a key the build does not know
        self.assertRefused(self.run_trusting(client="QUORVEL_CLIENT_KEYED_BIN", args=[]), VERIFY,
                           "does not match the list with any of the 2 keys")


if __name__ == "__main__":
    unittest.main()
