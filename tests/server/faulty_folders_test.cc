// The fault wrapper on the test's own folders: the calls chosen fail, in the
// system's words, and only those; reads and writes go through up to their
// bytes, cut short there, then fail.
#include "support/faulty_folders.h"

#include <gtest/gtest.h>

#include "support/virtual_folders.h"

namespace quorvel::test_support {
namespace {

using Call = FaultyFolders::Call;

constexpr std::int64_t kStart = 1'800'000'000'000'000'000;

TEST(FaultyFolders, TheNthCallForAPathFails) {
  FakeClock clock(kStart);
  VirtualFolders disk(clock);
  disk.addFolder("/dest");
  FaultyFolders folders(disk);
  folders.add({.On = Call::MakeFolder, .Path = "/dest/b", .FromCall = 2});
  std::vector<std::string> outcomes;
  for (const char* path : {"/dest/a", "/dest/b1", "/dest/b2", "/dest/b3", "/dest/c"}) {
    auto made = folders.makeFolder(path);
    outcomes.push_back(made.ok() ? "made" : made.error().message);
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"made", "made", "mkdir /dest/b2: Input/output error", "made", "made"}));
  EXPECT_EQ(folders.failures(), 1);
  EXPECT_EQ(disk.names("/dest"), (std::vector<std::string>{"a", "b1", "b3", "c"}));
}

TEST(FaultyFolders, ReadsAndWritesGoThroughUpToTheirBytes) {
  FakeClock clock(kStart);
  VirtualFolders disk(clock);
  disk.writeFile("a.jar", "0123456789");
  FaultyFolders folders(disk);
  folders.add({.On = Call::ReadAt, .Path = "a.jar", .AfterBytes = 6});
  folders.add({.On = Call::Write, .Times = 0, .AfterBytes = 5, .Errno = ENOSPC});
  auto opened = folders.openRegular("a.jar");
  ASSERT_TRUE(opened.ok());
  auto copy = folders.createHeld("copy", 0644);
  ASSERT_TRUE(copy.ok());

  char buffer[4];
  std::vector<std::string> reads;
  for (std::uint64_t at = 0; reads.size() < 6;) {
    auto n = folders.readAt(*opened->Handle, buffer, sizeof buffer, at);
    if (!n.ok()) {
      reads.push_back(n.error().message);
      continue;
    }
    reads.emplace_back(buffer, *n);
    if (*n == 0) break;
    at += *n;
  }
  EXPECT_EQ(reads, (std::vector<std::string>{"0123", "45", "read a.jar: Input/output error", "6789", ""}))
      << "cut at its bytes, one failure, then read on";

  EXPECT_TRUE(folders.write(**copy, "abc").ok());
  auto cut = folders.write(**copy, "defg");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message, "write copy: No space left on device");
  EXPECT_FALSE(folders.write(**copy, "h").ok()) << "Times 0: every one after";
  EXPECT_EQ(disk.contents("copy"), "abcde");
  EXPECT_EQ(folders.failures(), 3);
}

}  // namespace
}  // namespace quorvel::test_support
