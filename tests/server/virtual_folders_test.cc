// The test's own folder system against what a disk does, where the
// publisher's tests rely on it: stamps that follow writes and the fake
// clock, inodes kept by renames and shared by hard links, open files that
// keep what was opened, held files, a second file system, the failures'
// wording, and a watch that moves the clock on instead of sleeping.
#include "support/virtual_folders.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <thread>

namespace quorvel::test_support {
namespace {

using server::FileStamp;
using server::FolderWatch;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kStart = 1'800'000'000 * kSecond;

FileStamp stampAt(VirtualFolders& folders, const std::string& path) {
  auto stamp = folders.stampOfPath(path);
  EXPECT_TRUE(stamp.ok()) << stamp.error().message;
  return stamp.ok() ? *stamp : FileStamp{};
}

std::string readWhole(VirtualFolders& folders, server::OpenFile& file) {
  std::string out;
  char buffer[4];
  for (std::uint64_t at = 0;;) {
    auto n = folders.readAt(file, buffer, sizeof buffer, at);
    EXPECT_TRUE(n.ok());
    if (!n.ok() || *n == 0) return out;
    out.append(buffer, *n);
    at += *n;
  }
}

TEST(VirtualFolders, StampsFollowWritesTheClockRenamesAndLinks) {
  FakeClock clock(kStart);
  VirtualFolders folders(clock);
  folders.addFolder("/pub");
  folders.writeFile("/pub/a.jar", "abc");
  const FileStamp written = stampAt(folders, "/pub/a.jar");
  EXPECT_TRUE(written.IsRegular);
  EXPECT_EQ(written.Size, 3u);
  EXPECT_EQ(written.ModifiedNs, kStart);

  clock.advance(kSecond);
  folders.writeFile("/pub/a.jar", "abcd");  // in place
  FileStamp rewritten = stampAt(folders, "/pub/a.jar");
  EXPECT_EQ(rewritten.Inode, written.Inode);
  EXPECT_EQ(rewritten.Size, 4u);
  EXPECT_EQ(rewritten.ModifiedNs, kStart + kSecond);
  folders.setModified("/pub/a.jar", kStart - 3600 * kSecond);
  EXPECT_EQ(stampAt(folders, "/pub/a.jar").ModifiedNs, kStart - 3600 * kSecond);

  folders.move("/pub/a.jar", "/pub/b.jar");
  FileStamp moved = stampAt(folders, "/pub/b.jar");
  EXPECT_EQ(moved.Inode, written.Inode);
  EXPECT_EQ(moved.ModifiedNs, kStart - 3600 * kSecond) << "a rename changed the time";
  folders.hardLink("/pub/b.jar", "/pub/c.jar");
  EXPECT_EQ(stampAt(folders, "/pub/c.jar"), moved);
  folders.appendFile("/pub/c.jar", "e");
  EXPECT_EQ(folders.contents("/pub/b.jar"), "abcde") << "two names, one file";

  // Listings: every entry with its own stamp, links not followed, in byte
  // order of names.
  folders.addSymlink("/pub/link.jar", "/pub/b.jar");
  folders.addPipe("/pub/pipe.jar");
  folders.addFolder("/pub/A");
  auto listing = folders.list("/pub");
  ASSERT_TRUE(listing.ok());
  std::vector<std::pair<std::string, bool>> seen;
  for (const auto& e : *listing) seen.emplace_back(e.Name, e.Stamp.IsRegular);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                      {"A", false}, {"b.jar", true}, {"c.jar", true}, {"link.jar", false}, {"pipe.jar", false}}));
}

TEST(VirtualFolders, OpenFilesKeepWhatWasOpened) {
  FakeClock clock(kStart);
  VirtualFolders folders(clock);
  folders.addFolder("/pub");
  folders.writeFile("/pub/a.jar", "first");
  auto opened = folders.openRegular("/pub/a.jar");
  ASSERT_TRUE(opened.ok());
  folders.writeFile("/new", "second");
  folders.move("/new", "/pub/a.jar");  // replaced by rename
  EXPECT_EQ(readWhole(folders, *opened->Handle), "first");
  EXPECT_NE(stampAt(folders, "/pub/a.jar").Inode, opened->Stamp.Inode);

  auto again = folders.openRegular("/pub/a.jar");
  ASSERT_TRUE(again.ok());
  clock.advance(kSecond);
  folders.overwrite("/pub/a.jar", 0, "S");  // in place: the open file sees it
  EXPECT_EQ(readWhole(folders, *again->Handle), "Second");
  auto now = folders.stampOf(*again->Handle);
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->ModifiedNs, kStart + kSecond);

  // Linked by what was opened, not by what the name holds now.
  EXPECT_FALSE(folders.linkOpened(*opened->Handle, "/kept").ok()) << "a file with no name left was linked";
  auto linked = folders.linkOpened(*again->Handle, "/kept");
  ASSERT_TRUE(linked.ok());
  EXPECT_TRUE(*linked);
  EXPECT_EQ(folders.contents("/kept"), "Second");
}

TEST(VirtualFolders, HeldFilesAndASecondFileSystem) {
  FakeClock clock(kStart);
  VirtualFolders folders(clock);
  folders.addFolder("/work");
  auto held = folders.createHeld("/work/1.tmp", 0644);
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(folders.write(**held, "part").ok());
  EXPECT_FALSE(folders.createHeld("/work/1.tmp", 0644).ok()) << "created over a file";
  auto removed = folders.removeIfAbandoned("/work/1.tmp");
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(*removed) << "a held file was removed";
  ASSERT_TRUE(folders.renameOver("/work/1.tmp", "/work/2.tmp").ok());
  EXPECT_TRUE(folders.held("/work/2.tmp")) << "the hold went with the name";
  ASSERT_TRUE(folders.close(**held).ok());
  EXPECT_FALSE(folders.write(**held, "more").ok()) << "written after closing";
  removed = folders.removeIfAbandoned("/work/2.tmp");
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  EXPECT_EQ(folders.names("/work"), std::vector<std::string>{});

  folders.addFileSystem("/other");
  folders.writeFile("/work/a.jar", "a");
  auto opened = folders.openRegular("/work/a.jar");
  ASSERT_TRUE(opened.ok());
  EXPECT_NE(stampAt(folders, "/other").Device, opened->Stamp.Device);
  auto linked = folders.linkOpened(*opened->Handle, "/other/a.jar");
  ASSERT_TRUE(linked.ok());
  EXPECT_FALSE(*linked) << "linked across file systems";
  auto renamed = folders.renameOver("/work/a.jar", "/other/a.jar");
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().message, "rename /work/a.jar /other/a.jar: Invalid cross-device link");
}

TEST(VirtualFolders, FailuresAreWordedAsTheSystemsAre) {
  FakeClock clock(kStart);
  VirtualFolders folders(clock);
  folders.addFolder("/pub");
  folders.writeFile("/pub/a.jar", "a");
  folders.addSymlink("/pub/link.jar", "/pub/a.jar");
  folders.addPipe("/pub/pipe.jar");
  // A change that cannot be made fails the test that asked for it.
  EXPECT_NONFATAL_FAILURE(folders.writeFile("/pub/sub/x", ""), "open /pub/sub/x: No such file or directory");
  EXPECT_EQ(folders.names("/pub"), (std::vector<std::string>{"a.jar", "link.jar", "pipe.jar"}));

  auto message = [](const auto& result) { return result.ok() ? std::string("(done)") : result.error().message; };
  EXPECT_EQ(message(folders.list("/nowhere")), "open /nowhere: No such file or directory");
  EXPECT_EQ(message(folders.list("/pub/a.jar")), "open /pub/a.jar: Not a directory");
  EXPECT_EQ(message(folders.openRegular("/pub/missing.jar")), "open /pub/missing.jar: No such file or directory");
  EXPECT_EQ(message(folders.openRegular("/pub/link.jar")), "open /pub/link.jar: Too many levels of symbolic links");
  EXPECT_EQ(message(folders.openRegular("/pub/pipe.jar")), "open /pub/pipe.jar: not a regular file");
  EXPECT_EQ(message(folders.openRegular("/pub")), "open /pub: not a regular file");
  EXPECT_EQ(message(folders.makeFolder("/pub/a.jar")), "mkdir /pub/a.jar: File exists");
  EXPECT_EQ(message(folders.makeFolder("/no/dest")), "mkdir /no/dest: No such file or directory");
  EXPECT_EQ(message(folders.remove("/pub")), "remove /pub: Directory not empty");
  EXPECT_TRUE(folders.makeFolder("/pub").ok()) << "a folder already there";
}

TEST(VirtualFolders, TheWatchReportsChangesAndMovesTheClockOnlyAsFarAsLetRun) {
  FakeClock clock(kStart);
  VirtualFolders folders(clock);
  folders.addFolder("/pub");
  folders.addFolder("/elsewhere");
  auto watch = folders.watch({"/pub"});
  folders.writeFile("/pub/a.jar", "a");
  folders.writeFile("/elsewhere/b.jar", "b");  // not watched
  EXPECT_EQ(watch->wait(1000), FolderWatch::Wake::Changed);
  EXPECT_EQ(clock.wallNs(), kStart) << "time passed for a change already there";

  folders.letClockRunTo(kStart + 10 * kSecond);
  EXPECT_EQ(watch->wait(1000), FolderWatch::Wake::TimedOut);
  EXPECT_EQ(watch->wait(0), FolderWatch::Wake::TimedOut);
  EXPECT_EQ(clock.wallNs(), kStart + kSecond);
  watch->wake();
  EXPECT_EQ(watch->wait(1000), FolderWatch::Wake::Woken);
  folders.move("/pub", "/moved");  // the folder itself
  EXPECT_EQ(watch->wait(1000), FolderWatch::Wake::Changed);
  folders.move("/moved", "/pub");
  EXPECT_EQ(watch->wait(1000), FolderWatch::Wake::Changed);

  // Beyond the limit a wait waits, for real, until something happens.
  clock.advance(9 * kSecond);
  const FolderWatch::Wake expected[] = {FolderWatch::Wake::Changed, FolderWatch::Wake::Woken,
                                        FolderWatch::Wake::TimedOut};
  for (int what = 0; what < 3; ++what) {
    SCOPED_TRACE(what);
    FolderWatch::Wake woke{};
    std::thread waiter([&] { woke = watch->wait(1000); });
    folders.awaitWatchWaiting();
    EXPECT_EQ(clock.wallNs(), kStart + 10 * kSecond);
    if (what == 0) folders.appendFile("/pub/a.jar", "b");
    if (what == 1) watch->wake();
    if (what == 2) folders.letClockRunTo(kStart + 20 * kSecond);
    waiter.join();
    EXPECT_EQ(woke, expected[what]);
  }
  EXPECT_EQ(clock.wallNs(), kStart + 11 * kSecond);
}

}  // namespace
}  // namespace quorvel::test_support
