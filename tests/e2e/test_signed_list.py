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
from test_sync import ALL_UPDATED, UP_TO_DATE, SyncScenario, download_list, removal_line, sha

VERIFY = "错误：无法验证服务器的 mod 列表 - ".encode()
PARSE = "错误：无法解析服务器响应 - ".encode()
STATE_NAME = "Quorvel状态.json"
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

    def state_bytes(self):
        """The client's record of the newest list it took, or None."""
        try:
            return (self.workdir / STATE_NAME).read_bytes()
        except FileNotFoundError:
            return None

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
            "a status other than 200": ("first", {"status": 503}),  # a list is a list whatever the status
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
            # Checked before the body is parsed, so that nothing unsigned is read.
            "an unsigned body that is not JSON": ((b"<html>503 Service Unavailable</html>", None),
                                                  "has no Quorvel-Signature header"),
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

    def test_a_status_page_is_refused_by_its_status(self):
        # What the publisher answers until its first list is ready.
        self.serve("正在计算文件的哈希值，请稍后再试\n", status=503)
        run = self.run_trusting(b"\n")
        self.assertRefused(run, VERIFY + "HTTP 503 Service Unavailable: 正在计算文件的哈希值，请稍后再试\\x0A\n".encode())

    def test_an_older_list_is_refused_once_a_newer_one_was_taken(self):
        """Someone on the way keeps the list of 14:44:18 (a.jar v1, retired
        for its flaw) and sends it after the client took that of 14:44:27
        (v2, the fix): refused for good, not only until it expires."""
        v1, v2 = b"a.jar v1, with the flaw", b"a.jar v2, the fix"
        (self.workdir / "mods" / "old.jar").unlink()
        now = time.time()

        def listing(data, issued_ago):
            doc = {"mods": [{"name": "a.jar", "hash": sha(data), "size": len(data)}], "delete": {}}
            body = signed_document(doc, now - issued_ago, now - issued_ago + 7 * DAY)
            return body, sign(self.keys["first"], body), utc_text(now - issued_ago)

        old, new, newer = listing(v1, 9 + 60), listing(v2, 60), listing(v2, 30)
        self.server.set_route("/download?file=a.jar", body=v2)
        self.serve(*new[:2])
        self.assertTrue(self.run_trusting(b"y\ny\n\n").stdout.endswith(ALL_UPDATED + CLOSING))
        self.assertEqual(self.read("a.jar"), v2)
        self.assertEqual(json.loads(self.state_bytes()), {"list_issued": new[2]})

        # The older list, with the older version's bytes behind it.
        self.server.set_route("/download?file=a.jar", body=v1)
        self.serve(*old[:2])
        run = self.run_trusting(b"y\ny\n\n")
        self.assertTrue(run.stdout.startswith(VERIFY), run)
        self.assertIn(f"the list was issued {old[2]}, before the newest list this computer has taken "
                      f"(issued {new[2]})".encode(), run.stdout)
        self.assertEqual(run.stdout.count(b"\n"), 2, run)
        self.assertEndsRun(run)
        self.assertEqual(self.mods(), ["a.jar"])
        self.assertEqual(self.read("a.jar"), v2)
        self.assertEqual([r.target for r in self.server.requests()[self.requests_before:]], ["/list"])
        self.assertEqual(json.loads(self.state_bytes()), {"list_issued": new[2]})

        # The same list again is no older; a newer one moves the record on.
        self.serve(*new[:2])
        self.assertEqual(self.run_trusting(b"\n").stdout, UP_TO_DATE + CLOSING)
        self.serve(*newer[:2])
        self.assertEqual(self.run_trusting(b"\n").stdout, UP_TO_DATE + CLOSING)
        self.assertEqual(json.loads(self.state_bytes()), {"list_issued": newer[2]})

        # A record that is gone or damaged is none: only then does the older
        # list pass, as on a computer that never saw a newer one.
        for what, damage in {"damaged": lambda: self.write_file(STATE_NAME, b'{"list_issued":'),
                             "gone": lambda: (self.workdir / STATE_NAME).unlink()}.items():
            with self.subTest(what):
                damage()
                self.serve(*old[:2])
                self.assertTrue(self.run_trusting(b"y\ny\n\n").stdout.endswith(ALL_UPDATED + CLOSING))
                self.assertEqual(self.read("a.jar"), v1)
                self.assertEqual(json.loads(self.state_bytes()), {"list_issued": old[2]})
                self.write_file("mods/a.jar", v2)

        # A record that cannot be written is said in the log; the run goes on.
        (self.workdir / STATE_NAME).unlink()
        (self.workdir / STATE_NAME).mkdir()
        self.serve(*new[:2])
        self.server.set_route("/download?file=a.jar", body=v2)
        self.write_file("mods/a.jar", b"neither version")
        run = self.run_trusting(b"y\ny\n\n")
        self.assertTrue(run.stdout.endswith(ALL_UPDATED + CLOSING), run)
        self.assertEqual(self.read("a.jar"), v2)
        self.assertRegex(run.stderr.decode(), r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 错误：无法写入列表记录 - .*Quorvel状态")
        self.assertTrue((self.workdir / STATE_NAME).is_dir())

    def test_without_keys_no_record_is_kept(self):
        body, _ = self.signed()
        self.serve(body)
        self.assertTaken(self.run_trusting(args=[]))
        self.assertIsNone(self.state_bytes())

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
