"""The release an administrator hands out, as scripts/release.sh makes it.

Builds a release for example.org (no network needed), reads back what is in
it (the zip, the guide's encoding, the exe's imports, version information,
manifest, icon, size and PE header), runs the exe from the zip through a
whole sync under Wine with an HTTP proxy answering for example.org, and
builds the same commit a second time in another directory, later, which
must give the same SHA256SUMS. Run by scripts/test.sh's release stage:

    /usr/bin/python3 tests/release/release_test.py

Needs Debian's python3-pefile (for /usr/bin/python3), Wine and the
cross compiler (scripts/install-deps.sh installs them). The release is built
from the last commit, so uncommitted changes are not what is tested.
"""

import hashlib
import io
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET
import zipfile

import pefile

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from mod_server import ModServer  # noqa: E402

HOST = "example.org"
PORT = 25601  # not the default, so that every place that bakes it in shows it
GUIDE = "使用说明.txt"
SETTINGS_NAME = "Quorvel配置文件.json"
CLOSING = "\n按 Enter 键退出...\n".encode()
ALL_UPDATED = "所有 mod 已更新完毕。\n".encode()
SIZE_LIMIT = 2 * 1024 * 1024
WIN10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
BUILD_TIMEOUT = 1800
RUN_TIMEOUT = 120


def git(*args):
    return subprocess.run(["git", *args], cwd=REPO, capture_output=True, text=True, check=True).stdout.strip()


# Both builds are of the commit that was the last one when the test began.
COMMIT = git("rev-parse", "HEAD")


def release(dist, work):
    """Starts scripts/release.sh --host example.org --unsigned for COMMIT
    into `dist`, with `work` as its scratch directory (the sync under Wine
    takes the test mod server's unsigned list)."""
    env = dict(os.environ, DIST_DIR=str(dist), WORK_DIR=str(work))
    return subprocess.Popen([str(REPO / "scripts" / "release.sh"), "--host", HOST, "--port", str(PORT),
                             "--unsigned", "--commit", COMMIT],
                            cwd=REPO, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def finish(process, what):
    out, _ = process.communicate(timeout=BUILD_TIMEOUT)
    text = out.decode(errors="replace")
    if process.returncode != 0:
        raise AssertionError(f"{what}: release.sh failed with status {process.returncode}:\n{text}")
    return text


def version():
    cache = (SCRATCH / "first" / "work" / "windows" / "CMakeCache.txt").read_text()
    return next(line.split("=", 1)[1] for line in cache.splitlines()
                if line.startswith("CMAKE_PROJECT_VERSION:STATIC="))


SCRATCH = None
FIRST_OUTPUT = ""
SECOND = None


def setUpModule():
    global SCRATCH, FIRST_OUTPUT, SECOND
    SCRATCH = pathlib.Path(tempfile.mkdtemp(prefix="quorvel-release-test-"))
    FIRST_OUTPUT = finish(release(SCRATCH / "first" / "dist", SCRATCH / "first" / "work"), "first build")
    print(FIRST_OUTPUT)
    # The second build, in a directory of another name and depth, runs
    # while the first one's files are checked.
    SECOND = release(SCRATCH / "second" / "dist", SCRATCH / "second" / "elsewhere" / "scratch")


def tearDownModule():
    if SECOND is not None and SECOND.poll() is None:
        SECOND.kill()
        SECOND.wait()
    shutil.rmtree(SCRATCH, ignore_errors=True)


def dist():
    return SCRATCH / "first" / "dist"


def zip_path():
    return dist() / f"quorvel-{version()}-windows-x64.zip"


def exe_bytes():
    with zipfile.ZipFile(zip_path()) as archive:
        return archive.read("quorvel.exe")


class Options(unittest.TestCase):
    """Bad options are refused before anything is built or written."""

    def test_bad_options(self):
        good_key = ("MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE" + "A" * 86 + "==")
        cases = [
            [],
            ["--port", "25555"],
            # No key, and not asked for an exe that accepts any list; or both.
            ["--host", "example.org"],
            ["--host", "example.org", "--unsigned", "--list-key", good_key],
            ["--host", 'a"b.org'],
            ["--host", "a b"],
            ["--host", "example.org", "--port", "0"],
            ["--host", "example.org", "--port", "65536"],
            ["--host", "example.org", "--port", "x"],
            ["--host", "example.org", "--list-key", "not base64!"],
            ["--host", "example.org", "--list-key", "QUJD"],  # base64, but no P-256 key
            ["--host", "example.org", "--list-key", good_key[:-4]],  # one byte short
            ["--host", "example.org", "--surprise"],
            ["--host", "example.org", "--commit", "no-such-revision"],
        ]
        for args in cases:
            with self.subTest(args=args):
                out = SCRATCH / "refused"
                done = subprocess.run([str(REPO / "scripts" / "release.sh"), *args], cwd=REPO,
                                      env=dict(os.environ, DIST_DIR=str(out)), stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=60)
                self.assertEqual(done.returncode, 2, done)
                self.assertFalse(out.exists())
                if args == ["--host", "example.org"]:
                    # Says why, and how to build one that accepts any list all the same.
                    self.assertIn("--list-key", done.stderr.decode())
                    self.assertIn("--unsigned", done.stderr.decode())


class Contents(unittest.TestCase):
    def test_dist_holds_the_zip_the_package_and_their_checksums(self):
        files = sorted(p.name for p in dist().iterdir())
        debs = [f"quorvel-server_{version()}_amd64.deb"]
        self.assertEqual(files, sorted(["SHA256SUMS", zip_path().name] + debs))
        sums = (dist() / "SHA256SUMS").read_text().splitlines()
        expected = [f"{hashlib.sha256((dist() / name).read_bytes()).hexdigest()}  {name}"
                    for name in [zip_path().name] + debs]
        self.assertEqual(sums, expected)
        # What was built in, and where everything is, is said.
        for text in (f"内置服务器：{HOST}:{PORT}", str(zip_path()), str(dist() / debs[0]), str(dist() / "SHA256SUMS"),
                     "内置列表公钥：无（--unsigned）：这个 quorvel.exe 接受任何列表，不验证签名",
                     f"quorvel.exe 的 SHA-256：{hashlib.sha256(exe_bytes()).hexdigest()}\n",
                     "这个 quorvel.exe 没有内置列表公钥：它不会自行更新，quorvel-server 也不能用 --client 公布它。"):
            self.assertIn(text, FIRST_OUTPUT)

    def test_the_package_listens_on_the_clients_port(self):
        deb = dist() / f"quorvel-server_{version()}_amd64.deb"
        tree = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], capture_output=True, check=True).stdout
        with tarfile.open(fileobj=io.BytesIO(tree)) as archive:
            default = archive.extractfile("./etc/default/quorvel-server").read().decode()
        self.assertIn(f"\nLISTEN=0.0.0.0:{PORT}\n", default)

    def test_zip_entries(self):
        with zipfile.ZipFile(zip_path()) as archive:
            entries = archive.infolist()
            self.assertIsNone(archive.testzip())
        self.assertEqual([e.filename for e in entries], ["quorvel.exe", GUIDE])
        stamp = time.gmtime(int(git("log", "-1", "--format=%ct", COMMIT)))[:6]
        for entry in entries:
            self.assertEqual(entry.date_time[:5], stamp[:5], entry.filename)
            self.assertEqual(entry.date_time[5], stamp[5] - stamp[5] % 2, entry.filename)
            self.assertEqual(entry.extra, b"", entry.filename)
        # The guide's name is marked as UTF-8, so Windows reads it right.
        self.assertTrue(entries[1].flag_bits & 0x800)

    def test_guide_is_utf8_with_a_byte_order_mark(self):
        with zipfile.ZipFile(zip_path()) as archive:
            data = archive.read(GUIDE)
        self.assertTrue(data.startswith(b"\xef\xbb\xbf"))
        text = data[3:].decode("utf-8")  # fails unless it is UTF-8
        self.assertNotIn("\n", text.replace("\r\n", ""), "every line ends in CR LF")
        self.assertNotIn("@", text, "a placeholder was left")
        for words in (f"{HOST}:{PORT}", version(), "mods 文件夹的上一级", SETTINGS_NAME, "确认操作？（y/n）：",
                      "无法从服务器获取 mod 列表", "验证", "in use by another program", "下载失败",
                      "以下 mod 文件正被其他程序使用", "HTTP 503", "Quorvel日志.txt"):
            self.assertIn(words, text)


class Exe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = exe_bytes()
        cls.pe = pefile.PE(data=cls.data)

    def test_size_and_header(self):
        print(f"\nquorvel.exe: {len(self.data)} bytes ({len(self.data) / 1024 / 1024:.2f} MiB)")
        self.assertLess(len(self.data), SIZE_LIMIT)
        self.assertEqual(self.pe.FILE_HEADER.TimeDateStamp, 0, "the link time is in the PE header")
        self.assertEqual(self.pe.FILE_HEADER.Machine, 0x8664)
        self.assertEqual(self.pe.OPTIONAL_HEADER.Subsystem, 3, "not a console program")
        self.assertFalse(any(s.Name.startswith(b".debug") for s in self.pe.sections), "not stripped")
        # No build directory is named in it.
        for path in (str(SCRATCH), str(REPO)):
            for encoded in (path.encode(), path.encode("utf-16-le")):
                self.assertNotIn(encoded, self.data, path)

    def test_imports_only_system_dlls(self):
        with tempfile.NamedTemporaryFile(suffix=".exe") as exe:
            exe.write(self.data)
            exe.flush()
            done = subprocess.run(["cmake", "-DOBJDUMP=x86_64-w64-mingw32-objdump", f"-DEXE={exe.name}", "-P",
                                   str(REPO / "tests" / "windows" / "check_imports.cmake")],
                                  capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        imported = {entry.dll.decode().lower() for entry in self.pe.DIRECTORY_ENTRY_IMPORT}
        self.assertIn("winhttp.dll", imported)
        self.assertIn("bcrypt.dll", imported)

    def test_version_information(self):
        strings = {}
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        for info in self.pe.FileInfo[0]:
            if info.Key == b"StringFileInfo":
                for table in info.StringTable:
                    self.assertEqual(table.LangID, b"080404B0")  # Simplified Chinese, UTF-16
                    strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
        major, minor, patch = (int(n) for n in version().split("."))
        self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), ((major << 16) | minor, patch << 16))
        self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS), ((major << 16) | minor, patch << 16))
        self.assertEqual(strings["FileVersion"], version())
        self.assertEqual(strings["ProductVersion"], version())
        self.assertEqual(strings["ProductName"], "Quorvel")
        self.assertEqual(strings["OriginalFilename"], "quorvel.exe")
        self.assertRegex(strings["FileDescription"], r"[\u4e00-\u9fff]{2}")
        self.assertIn(f"{HOST}:{PORT}", strings["Comments"])

    def resources(self, kind):
        for entry in self.pe.DIRECTORY_ENTRY_RESOURCE.entries:
            if entry.id == kind:
                for named in entry.directory.entries:
                    for language in named.directory.entries:
                        rva, size = language.data.struct.OffsetToData, language.data.struct.Size
                        yield named.id, self.pe.get_data(rva, size)

    def test_manifest(self):
        [(number, manifest)] = list(self.resources(pefile.RESOURCE_TYPE["RT_MANIFEST"]))
        self.assertEqual(number, 1)  # the one the loader reads for an exe
        root = ET.fromstring(manifest)
        found = {element.tag.split("}")[1]: element for element in root.iter()}
        self.assertEqual(found["requestedExecutionLevel"].get("level"), "asInvoker")
        self.assertEqual(found["supportedOS"].get("Id"), WIN10_AND_11)
        self.assertEqual(found["longPathAware"].text, "true")
        self.assertEqual(found["longPathAware"].tag,
                         "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}longPathAware")

    def test_icon(self):
        [(_, group)] = list(self.resources(pefile.RESOURCE_TYPE["RT_GROUP_ICON"]))
        count = int.from_bytes(group[4:6], "little")
        sizes = sorted(group[6 + 14 * i] or 256 for i in range(count))
        self.assertEqual(sizes, [16, 32, 48, 256])
        images = dict(self.resources(pefile.RESOURCE_TYPE["RT_ICON"]))
        self.assertEqual(len(images), count)
        self.assertTrue(any(image.startswith(b"\x89PNG") for image in images.values()))


class RunUnderWine(unittest.TestCase):
    """The exe from the zip brings a game's mods folder up to date, talking to
    its built-in example.org through a proxy that answers for every host."""

    def setUp(self):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="quorvel-release-run-", dir=SCRATCH))
        self.env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        self.env.update(WINEPREFIX=str(self.root / "wineprefix"), WINEDEBUG="-all")
        session = str(REPO / "tests" / "windows" / "wine_session.sh")
        subprocess.run([session, "start"], env=self.env, check=True, timeout=RUN_TIMEOUT)
        self.addCleanup(subprocess.run, [session, "stop"], env=self.env, timeout=RUN_TIMEOUT)

    def test_whole_sync_from_the_zip(self):
        game = self.root / "game"
        (game / "mods").mkdir(parents=True)
        (game / "mods" / "a.jar").write_bytes(b"a version 1")
        (game / "mods" / "mine.jar").write_bytes(b"the player's own")
        with zipfile.ZipFile(zip_path()) as archive:
            archive.extractall(game)
        mods = {"a.jar": b"a version 2", "b.jar": b"b version 1"}
        doc = {"mods": [{"name": n, "hash": hashlib.sha256(b).hexdigest()} for n, b in mods.items()]}
        routes = {"/list": {"body": json.dumps(doc)}}
        routes.update({f"/download?file={n}": {"body": b} for n, b in mods.items()})
        with ModServer(routes) as proxy:
            env = dict(self.env, http_proxy=proxy.url)
            done = subprocess.run(["wine", "quorvel.exe"], cwd=game, env=env, input=b"1\ny\n\n",
                                  capture_output=True, timeout=RUN_TIMEOUT)
            lines = sorted(r.line for r in proxy.requests())
        self.assertEqual(done.returncode, 1, done)
        self.assertTrue(done.stdout.endswith(ALL_UPDATED + CLOSING), done)
        self.assertEqual(lines, [f"GET http://{HOST}:{PORT}/download?file={n} HTTP/1.1" for n in sorted(mods)]
                         + [f"GET http://{HOST}:{PORT}/list HTTP/1.1"])
        for name, data in mods.items():
            self.assertEqual((game / "mods" / name).read_bytes(), data)
        self.assertEqual((game / "mods" / "mine.jar").read_bytes(), b"the player's own")
        self.assertEqual((game / SETTINGS_NAME).read_bytes(), b'{"mods_folder":"mods"}')


class Reproducible(unittest.TestCase):
    """The same commit built again elsewhere, later, gives the same bytes."""

    def test_second_build_gives_the_same_checksums(self):
        output = finish(SECOND, "second build")
        first = (dist() / "SHA256SUMS").read_text()
        second = (SCRATCH / "second" / "dist" / "SHA256SUMS").read_text()
        print("\nfirst build's SHA256SUMS:\n" + first + "second build's SHA256SUMS:\n" + second)
        if first != second:
            members = [{e.filename: hashlib.sha256(z.read(e)).hexdigest() for e in z.infolist()}
                       for z in (zipfile.ZipFile(d / zip_path().name)
                                 for d in (dist(), SCRATCH / "second" / "dist"))]
            self.fail(f"the builds differ: {members}\n{output}")


if __name__ == "__main__":
    # The second build is waited for last, whatever order the names sort in.
    loader = unittest.TestLoader()
    suite = unittest.TestSuite(loader.loadTestsFromTestCase(case)
                               for case in (Options, Contents, Exe, RunUnderWine, Reproducible))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
