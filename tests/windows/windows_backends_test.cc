// Tests of the Windows backends that need Windows (here: Wine): the file
// seam's wide paths and in-use retry, the held-files check, the
// replacement of a running program's file, BCrypt's SHA-256 and the log's
// local time. The shared behaviour is tested by the shared tests in the
// same binary.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/file.h"
#include "common/local_time.h"
#include "common/path.h"
#include "common/sha256.h"
#include "local/held_files.h"
#include "local/own_executable.h"
#include "local/temporary_files.h"
#include "support/scratch_dir.h"

namespace quorvel {
namespace {

using test_support::ScratchDirTest;

class WindowsFileTest : public ScratchDirTest {
 protected:
  WindowsFileTest() : ScratchDirTest("quorvel-windows") {}

  std::string path(const std::string& name) const { return joinPath(scratch(), name); }

  // The wide form of the scratch path joined with a wide name, made without
  // the code under test.
  std::wstring widePath(const std::wstring& name) const {
    std::filesystem::path p = std::filesystem::u8path(scratch()) / name;
    return p.wstring();
  }

  // Holds `p` open with no sharing at all, as a program that locks the file.
  static HANDLE holdExclusively(const std::wstring& p) {
    return ::CreateFileW(p.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
};

TEST_F(WindowsFileTest, ChineseNamesAreCreatedWithTheirRealNames) {
  ASSERT_TRUE(writeWholeFile(path("Quorvel配置文件.json"), "{}", 0644));
  auto created = createHeldFile(path("模组.jar"), 0666);
  ASSERT_TRUE(created) << created.error().message;
  ASSERT_TRUE(writeAll(*created, "jar"));
  ASSERT_TRUE(closeFile(*created));

  // Found again through the wide call with a wide literal, so the names on
  // disk are the real ones, not a code-page guess.
  EXPECT_NE(::GetFileAttributesW(widePath(L"Quorvel\u914D\u7F6E\u6587\u4EF6.json").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(::GetFileAttributesW(widePath(L"\u6A21\u7EC4.jar").c_str()), INVALID_FILE_ATTRIBUTES);
  auto listed = listDirectory(scratch());
  ASSERT_TRUE(listed) << listed.error().message;
  std::vector<std::string> names;
  for (const auto& e : *listed) names.push_back(e.Name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Quorvel配置文件.json", "模组.jar"}));
  auto bytes = readWholeFile(path("模组.jar"));
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(*bytes, "jar");
  EXPECT_EQ(*pathExists(path("模组.jar")), Existence::Exists);
  EXPECT_EQ(*pathExists(path("模组2.jar")), Existence::Missing);
}

TEST_F(WindowsFileTest, FailuresNameTheOperationThePathAndTheSystemsWords) {
  auto missing = readWholeFile(path("missing.jar"));
  ASSERT_FALSE(missing);
  const std::string prefix = "open " + path("missing.jar") + ": ";
  EXPECT_TRUE(missing.error().message.starts_with(prefix)) << missing.error().message;
  EXPECT_GT(missing.error().message.size(), prefix.size() + 3) << "no words from the system";
  auto notUtf8 = readWholeFile(path("bad\xFF.jar"));
  ASSERT_FALSE(notUtf8);
  EXPECT_TRUE(notUtf8.error().message.ends_with(": the name is not valid UTF-8")) << notUtf8.error().message;
}

TEST_F(WindowsFileTest, ReplacingOrRemovingAFileInUseWaitsForItsRelease) {
  struct Case {
    const char* what;
    Status (*call)(const std::string& tmp, const std::string& target);
    std::optional<std::string> after;  // a.jar's contents afterwards; none: gone
  };
  const Case cases[] = {
      {"replace", [](const std::string& tmp, const std::string& target) { return renameOver(tmp, target); }, "new"},
      {"remove", [](const std::string&, const std::string& target) { return removePath(target); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(writeWholeFile(path("a.jar"), "old", 0644));
    ASSERT_TRUE(writeWholeFile(path("tmp.part"), "new", 0644));
    HANDLE held = holdExclusively(widePath(L"a.jar"));
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::thread releaser([held] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      ::CloseHandle(held);
    });
    Status done = c.call(path("tmp.part"), path("a.jar"));
    releaser.join();
    ASSERT_TRUE(done) << done.error().message;
    if (c.after) {
      EXPECT_EQ(*readWholeFile(path("a.jar")), *c.after);
      EXPECT_EQ(*pathExists(path("tmp.part")), Existence::Missing);
    } else {
      EXPECT_EQ(*pathExists(path("a.jar")), Existence::Missing);
      ASSERT_TRUE(removePath(path("tmp.part")));
    }
  }
}

TEST_F(WindowsFileTest, FileHeldOpenLongerSaysItIsInUse) {
  ASSERT_TRUE(writeWholeFile(path("a.jar"), "old", 0644));
  ASSERT_TRUE(writeWholeFile(path("tmp.part"), "new", 0644));
  HANDLE held = holdExclusively(widePath(L"a.jar"));
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const auto start = std::chrono::steady_clock::now();
  Status replaced = renameOver(path("tmp.part"), path("a.jar"));
  const auto waited = std::chrono::steady_clock::now() - start;
  Status removed = removePath(path("a.jar"));
  ::CloseHandle(held);

  ASSERT_FALSE(replaced);
  EXPECT_NE(replaced.error().message.find("the file is in use by another program"), std::string::npos)
      << replaced.error().message;
  EXPECT_TRUE(replaced.error().message.starts_with("rename " + path("tmp.part") + " " + path("a.jar") + ": "));
  EXPECT_GE(waited, std::chrono::milliseconds(1500)) << "gave up without retrying";
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().message.find("the file is in use by another program"), std::string::npos)
      << removed.error().message;
  // Both files as they were.
  EXPECT_EQ(*readWholeFile(path("a.jar")), "old");
  EXPECT_EQ(*readWholeFile(path("tmp.part")), "new");
}

TEST_F(WindowsFileTest, OtherRenameFailuresAreNotRetried) {
  ASSERT_TRUE(writeWholeFile(path("tmp.part"), "new", 0644));
  const auto start = std::chrono::steady_clock::now();
  Status replaced = renameOver(path("tmp.part"), path("no-such-folder\\a.jar"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message.find("in use"), std::string::npos) << replaced.error().message;
}

// A file is held when some handle on it does not share deletion, whatever
// else it shares; one that shares deletion, and one nobody has open, are not.
TEST_F(WindowsFileTest, HeldFilesAreThoseOpenWithoutSharingDeletion) {
  struct Case {
    const char* what;
    DWORD share;
    bool held;
  };
  const Case cases[] = {
      {"no sharing", 0, true},
      {"reading only", FILE_SHARE_READ, true},
      {"reading and writing, as Java", FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {"deletion too", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false},
  };
  ASSERT_TRUE(writeWholeFile(path("free.jar"), "free", 0644));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(writeWholeFile(path("模组.jar"), "held", 0644));
    HANDLE h = ::CreateFileW(widePath(L"\u6A21\u7EC4.jar").c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::vector<std::string> paths = {path("free.jar"), path("模组.jar"), path("missing.jar")};
    const std::vector<std::string> held = local::findHeldFiles(paths);
    // This process is no holder to name, and the system may name nobody.
    for (const local::FileHolder& holder : local::findFileHolders(paths)) {
      EXPECT_NE(holder.ProcessId, ::GetCurrentProcessId()) << holder.Name;
    }
    ::CloseHandle(h);
    EXPECT_EQ(held, c.held ? std::vector<std::string>{path("模组.jar")} : std::vector<std::string>{});
    EXPECT_TRUE(local::findHeldFiles(paths).empty()) << "still held once closed";
  }
}

// The names directly inside `folder` that are an update's leftovers.
std::vector<std::string> leftoversIn(const std::string& folder) {
  std::vector<std::string> names;
  auto listed = listDirectory(folder);
  if (listed) {
    for (const auto& e : *listed) {
      if (local::isTemporaryName(e.Name)) names.push_back(e.Name);
    }
  }
  return names;
}

// A program of this build (hold_file.exe, which runs until its input ends)
// copied into the scratch folder and started from there: the running image
// is that copy.
TEST_F(WindowsFileTest, ARunningProgramStepsAsideForItsNewBuildAndIsSweptOnceItEnds) {
  auto self = local::runningExecutablePath();
  ASSERT_TRUE(self) << self.error().message;
  const std::string original = joinPath(local::folderOf(*self), "hold_file.exe");
  const std::string running = path("游戏 Quorvel.exe");
  ASSERT_TRUE(
      ::CopyFileW(std::filesystem::u8path(original).wstring().c_str(), widePath(L"游戏 Quorvel.exe").c_str(), TRUE))
      << original;
  ASSERT_TRUE(writeWholeFile(path("held.txt"), "", 0644));
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE inRead, inWrite, outRead, outWrite;
  ASSERT_TRUE(::CreatePipe(&inRead, &inWrite, &inherit, 0));
  ASSERT_TRUE(::CreatePipe(&outRead, &outWrite, &inherit, 0));
  ::SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inRead;
  startup.hStdOutput = outWrite;
  startup.hStdError = outWrite;
  std::wstring command = L"\"" + widePath(L"游戏 Quorvel.exe") + L"\" \"" + widePath(L"held.txt") + L"\"";
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(
      ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
      << ::GetLastError();
  ::CloseHandle(inRead);
  ::CloseHandle(outWrite);
  char said[5] = {};
  DWORD got = 0;
  ASSERT_TRUE(::ReadFile(outRead, said, sizeof said, &got, nullptr));  // "held": it runs
  ASSERT_EQ(std::string(said, got), "held\n");

  // As on Windows: the running image can be neither removed nor replaced.
  EXPECT_FALSE(::DeleteFileW(widePath(L"游戏 Quorvel.exe").c_str()));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_TRUE(writeWholeFile(path("other.exe"), "other", 0644));
  EXPECT_FALSE(
      ::MoveFileExW(widePath(L"other.exe").c_str(), widePath(L"游戏 Quorvel.exe").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  auto replacement = local::createReplacement(running);
  ASSERT_TRUE(replacement) << replacement.error().message;
  ASSERT_TRUE(writeAll(replacement->Handle, "the next build"));
  Status placed = local::putInPlace(replacement->Path, running);
  ASSERT_TRUE(placed) << placed.error().message;
  ASSERT_TRUE(closeFile(replacement->Handle));
  EXPECT_EQ(*readWholeFile(running), "the next build");
  const auto aside = leftoversIn(scratch());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(aside[0].ends_with(".old")) << aside[0];
  // Still running from there: the sweep leaves it.
  EXPECT_EQ(local::removeReplacementLeftovers(running), std::vector<std::string>{});

  ::CloseHandle(inWrite);
  EXPECT_EQ(::WaitForSingleObject(process.hProcess, 60'000), WAIT_OBJECT_0);
  ::CloseHandle(process.hProcess);
  ::CloseHandle(process.hThread);
  ::CloseHandle(outRead);
  EXPECT_EQ(local::removeReplacementLeftovers(running), aside);
  EXPECT_EQ(leftoversIn(scratch()), std::vector<std::string>{});
}

// Another program (a virus scanner) holding the new build without letting it
// be renamed: the running file takes its name back after each try, so that
// the name is never left empty for the wait; once the new build is let go,
// it takes the name.
TEST_F(WindowsFileTest, ANewBuildThatCannotTakeTheNameGivesItBack) {
  for (bool letGo : {false, true}) {
    SCOPED_TRACE(letGo ? "let go after a moment" : "held throughout");
    const std::string running = path("quorvel.exe");
    ASSERT_TRUE(writeWholeFile(running, "the build running now", 0644));
    const std::string next = path(local::temporaryName("quorvel.exe"));
    ASSERT_TRUE(writeWholeFile(next, "the next build", 0644));
    HANDLE held = ::CreateFileW(std::filesystem::u8path(next).wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // A scanner's moment: the hold ends while the renames are being retried.
    std::thread releaser;
    if (letGo) {
      releaser = std::thread([held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::CloseHandle(held);
      });
    }
    Status placed = local::putInPlace(next, running);
    if (letGo) releaser.join();
    if (!letGo) ::CloseHandle(held);
    if (letGo) {
      ASSERT_TRUE(placed) << placed.error().message;
      EXPECT_EQ(*readWholeFile(running), "the next build");
      for (const auto& name : leftoversIn(scratch())) ASSERT_TRUE(removePath(path(name)));
    } else {
      ASSERT_FALSE(placed);
      EXPECT_TRUE(placed.error().message.starts_with("rename " + next + " " + running + ": "))
          << placed.error().message;
      EXPECT_NE(placed.error().message.find("the file is in use by another program"), std::string::npos)
          << placed.error().message;
      EXPECT_EQ(*readWholeFile(running), "the build running now");
      EXPECT_EQ(leftoversIn(scratch()), std::vector<std::string>{baseName(next)});  // the caller's to remove
      ASSERT_TRUE(removePath(next));
    }
  }
}

TEST(BcryptSha256, StandardVectorsStreamedInUnevenPieces) {
  struct Vector {
    std::string input;
    const char* digest;
  };
  const Vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& v : vectors) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{4096}, v.input.size() + 1}) {
      if (piece == 1 && v.input.size() > 1000) continue;
      Sha256 sha;
      for (std::size_t at = 0; at < v.input.size(); at += piece)
        sha.update(std::string_view(v.input).substr(at, piece));
      EXPECT_EQ(digestText(sha.finish()), v.digest) << v.input.substr(0, 16) << " in pieces of " << piece;
    }
  }
}

// The inventory digests files on several threads, each with its own value.
TEST(BcryptSha256, ValuesOnSeveralThreadsAtOnce) {
  const std::string input(1 << 20, 'a');
  const std::string expected = [&] {
    Sha256 sha;
    sha.update(input);
    return digestText(sha.finish());
  }();
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      Sha256 sha;
      for (std::size_t at = 0; at < input.size(); at += 1000 + t)
        sha.update(std::string_view(input).substr(at, 1000 + t));
      got[t] = digestText(sha.finish());
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& digest : got) EXPECT_EQ(digest, expected);
}

// Log lines carry the system's local time, whatever the C runtime thinks.
TEST(LocalTime, FollowsTheSystemsTimeZone) {
  SYSTEMTIME utc{};
  ::GetSystemTime(&utc);
  SYSTEMTIME local{};
  ASSERT_TRUE(::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
  LocalTime now = localTimeNow();
  auto minutes = [](int day, int hour, int minute) { return (day * 24 + hour) * 60 + minute; };
  int expected = minutes(local.wDay, local.wHour, local.wMinute);
  int got = minutes(now.Day, now.Hour, now.Minute);
  EXPECT_LE(std::abs(got - expected), 1) << "local " << local.wHour << ":" << local.wMinute << ", got " << now.Hour
                                         << ":" << now.Minute;
  EXPECT_EQ(now.Year, local.wYear);
  EXPECT_EQ(now.Month, local.wMonth);
  // CTest runs this under Wine with TZ=Asia/Shanghai: eight hours ahead.
  if (const char* tz = std::getenv("TZ"); tz != nullptr && std::string(tz) == "Asia/Shanghai") {
    FILETIME u{}, l{};
    ASSERT_TRUE(::SystemTimeToFileTime(&utc, &u));
    ASSERT_TRUE(::SystemTimeToFileTime(&local, &l));
    auto ticks = [](const FILETIME& f) { return (static_cast<long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    EXPECT_EQ((ticks(l) - ticks(u)) / (10'000'000LL * 60), 8 * 60);
  }
}

}  // namespace
}  // namespace quorvel
