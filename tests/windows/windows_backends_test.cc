// Tests of the Windows backends that need Windows (here: Wine): the file
// seam's wide paths and in-use retry, BCrypt's SHA-256 and the log's local
// time. The shared behaviour is tested by the shared tests in the same binary.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/file.h"
#include "common/local_time.h"
#include "common/path.h"
#include "common/sha256.h"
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

TEST_F(WindowsFileTest, ReplacingAFileInUseWaitsForItsRelease) {
  ASSERT_TRUE(writeWholeFile(path("a.jar"), "old", 0644));
  ASSERT_TRUE(writeWholeFile(path("tmp.part"), "new", 0644));
  HANDLE held = holdExclusively(widePath(L"a.jar"));
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::thread releaser([held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::CloseHandle(held);
  });
  Status replaced = renameOver(path("tmp.part"), path("a.jar"));
  releaser.join();
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(*readWholeFile(path("a.jar")), "new");
  EXPECT_EQ(*pathExists(path("tmp.part")), Existence::Missing);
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
