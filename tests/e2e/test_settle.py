"""Settling the mods folder: first run, later run, and their fatal messages.

The program as shipped runs here, asking the server built into it, which
these scenarios do not start: a run that settles its folder goes on to a
fetch that fails, so successful runs are checked by their dialogue prefix,
their end and the settings file.
"""

import re
import resource
import signal
import unittest

from harness import (CLOSING, FOLDER_PROMPT, ON_WINDOWS, SETTINGS_NAME, Scenario, folder_list,
                     invalid_number, posix_only)

NO_FOLDER = "错误：无法找到 mods 文件夹 - no folder named mods below the working directory".encode()
# The choice of a/mods as the settings file holds it: the separator is the
# platform's, a backslash doubled in JSON on Windows.
A_MODS_SETTINGS = b'{"mods_folder":"a\\\\mods"}' if ON_WINDOWS else b'{"mods_folder":"a/mods"}'


def fatal_line(prefix):
    """A fatal message with some failure text, then the closing text: the
    whole of a run that stops in this stage."""
    return re.compile(re.escape(prefix.encode()) + rb"[^\n]+" + re.escape(CLOSING) + rb"\Z")


class FirstRun(Scenario):
    def setUp(self):
        super().setUp()
        self.make_dirs("a/mods", "mods")

    def test_lists_in_walk_order_and_writes_the_choice(self):
        run = self.run_client(b"1\n")
        self.assertTrue(run.stdout.startswith(folder_list("a/mods", "mods") + FOLDER_PROMPT), run)
        self.assertEndsRun(run)
        self.assertEqual(self.settings_bytes(), A_MODS_SETTINGS)

    def test_second_choice_crlf_answer(self):
        run = self.run_client(b"2\r\n")
        self.assertEndsRun(run)
        self.assertEqual(self.settings_bytes(), b'{"mods_folder":"mods"}')

    def test_invalid_numbers_are_asked_again(self):
        run = self.run_client("0\nabc\n\n3\n-1\n\u30002x\n".encode())
        again = invalid_number(2) + FOLDER_PROMPT
        expected = folder_list("a/mods", "mods") + FOLDER_PROMPT + again * 5
        self.assertTrue(run.stdout.startswith(expected), run)
        self.assertNotIn(invalid_number(2), run.stdout[len(expected):])
        self.assertEndsRun(run)
        self.assertEqual(self.settings_bytes(), b'{"mods_folder":"mods"}')

    def test_end_of_input_at_the_question_writes_nothing(self):
        for stdin in (b"", b"9\n"):
            with self.subTest(stdin=stdin):
                run = self.run_client(stdin)
                prompts = FOLDER_PROMPT + (invalid_number(2) + FOLDER_PROMPT if stdin else b"")
                self.assertEqual(run.stdout, folder_list("a/mods", "mods") + prompts + CLOSING)
                self.assertEqual(run.status, 1)
                self.assertIsNone(self.settings_bytes())

    def test_arguments_are_ignored(self):
        plain = self.run_client(b"1\n")
        first_settings = self.settings_bytes()
        (self.workdir / SETTINGS_NAME).unlink()
        with_args = self.run_client(b"1\n", args=["--help", "-v", "mods", "2"])
        self.assertEqual(with_args.stdout, plain.stdout)
        self.assertEqual(with_args.status, 1)
        self.assertEqual(self.settings_bytes(), first_settings)

    def test_output_is_unbuffered_and_exit_waits_for_enter(self):
        session = self.start_client()
        # The prompt must show while the client waits for the answer.
        session.read_until(FOLDER_PROMPT)
        session.send(b"1\n")
        session.read_until(CLOSING)
        self.assertTrue(session.running(), "the client ended before Enter")
        session.send(b"\n")
        self.assertEqual(session.finish(), 1)
        self.assertEqual(self.settings_bytes(), A_MODS_SETTINGS)

    @posix_only("RLIMIT_FSIZE, the limit that makes the write fail")
    def test_settings_that_cannot_be_written(self):
        def small_file_limit():
            # EFBIG instead of a signal once the file would pass 10 bytes.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (10, 10))

        run = self.run_client(b"1\n", preexec_fn=small_file_limit)
        self.assertEqual(
            run.stdout,
            folder_list("a/mods", "mods") + FOLDER_PROMPT
            + f"错误：无法写入配置文件 - write {SETTINGS_NAME}: File too large".encode() + CLOSING)
        self.assertEqual(run.status, 1)


class FirstRunWithoutFolder(Scenario):
    def test_no_folder_named_exactly_mods(self):
        self.make_dirs("Mods", "a/MODS")
        self.write_file("mods", b"a file, not a folder")
        (self.workdir / "b").mkdir()
        (self.workdir / "b" / "mods").symlink_to("../Mods")
        run = self.run_client(b"1\n")
        self.assertEqual(run.stdout, NO_FOLDER + CLOSING)
        self.assertEqual(run.status, 1)
        self.assertIsNone(self.settings_bytes())


class LaterRun(Scenario):
    def test_reads_the_file_without_asking(self):
        self.make_dirs("a/mods", "mods")
        for data in (b'{"mods_folder":"mods"}', b'{"Mods_Folder":"a/mods","other":[1,2]}',
                     b"null", b'{"mods_folder":null}'):
            with self.subTest(settings=data):
                self.write_settings(data)
                run = self.run_client(b"1\n")
                self.assertNotIn(FOLDER_PROMPT, run.stdout)
                self.assertNotIn("配置文件".encode(), run.stdout)
                self.assertEndsRun(run)
                self.assertEqual(self.settings_bytes(), data)

    def test_settings_file_that_is_a_directory(self):
        self.make_dirs("mods", SETTINGS_NAME)
        run = self.run_client(b"1\n")
        if ON_WINDOWS:
            # Opening a directory as a file is refused; the words are the system's.
            self.assertRegex(run.stdout, fatal_line(f"错误：无法读取配置文件 - open {SETTINGS_NAME}: "))
        else:
            self.assertEqual(
                run.stdout,
                f"错误：无法读取配置文件 - read {SETTINGS_NAME}: Is a directory".encode() + CLOSING)
        self.assertEqual(run.status, 1)

    def test_settings_that_do_not_parse(self):
        self.make_dirs("mods")
        cases = {
            "byte-order mark": b'\xef\xbb\xbf{"mods_folder":"mods"}',
            "empty file": b"",
            "wrong type": b'{"mods_folder":["mods"]}',
            "trailing text": b'{"mods_folder":"mods"} x',
            "not an object": b'"mods"',
        }
        for name, data in cases.items():
            with self.subTest(name):
                self.write_settings(data)
                run = self.run_client(b"1\n")
                self.assertRegex(run.stdout, fatal_line("错误：无法解析配置文件 - "))
                self.assertEqual(run.status, 1)
                self.assertEqual(self.settings_bytes(), data)


if __name__ == "__main__":
    unittest.main()
