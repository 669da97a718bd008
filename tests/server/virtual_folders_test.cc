// The test's own folder system against what a disk does, where the
// publisher's tests rely on it: stamps that follow writes and the fake
// clock, inodes kept by renames and shared by hard links, open files that
// keep what was opened, held files, a second file system, the failures'
// wording, a watch that moves the clock on instead of sleeping, and links
// followed by paths while an open folder (a Dir) stays the folder it opened,
// which runs on the system's folders too, so that both are seen to agree.
#include "support/virtual_folders.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/scratch_dir.h"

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

// As on a disk: every change to a file or to one of its names moves its
// status-change time to the clock's now, whatever it does to the
// modification time; looking at a file does not.
TEST(VirtualFolders, TheStatusChangeTimeMovesWithEveryChangeAndNothingElse) {
  FakeClock clock(kStart);
  VirtualFolders folders(clock);
  folders.addFolder("/pub");
  folders.writeFile("/pub/a.jar", "abc");
  auto held = folders.createHeld("/pub/held.tmp", 0644);
  ASSERT_TRUE(held.ok());
  const std::int64_t old = kStart - 3600 * kSecond;
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* path;  // where the file is afterwards
    bool moves;
  };
  const Case cases[] = {
      {"written in place", [&] { folders.writeFile("/pub/a.jar", "abd"); }, "/pub/a.jar", true},
      {"appended to", [&] { folders.appendFile("/pub/a.jar", "e"); }, "/pub/a.jar", true},
      {"overwritten", [&] { folders.overwrite("/pub/a.jar", 0, "x"); }, "/pub/a.jar", true},
      {"its time set back", [&] { folders.setModified("/pub/a.jar", old); }, "/pub/a.jar", true},
      {"renamed", [&] { folders.move("/pub/a.jar", "/pub/b.jar"); }, "/pub/b.jar", true},
      {"linked", [&] { folders.hardLink("/pub/b.jar", "/pub/c.jar"); }, "/pub/b.jar", true},
      {"one of its names removed", [&] { folders.erase("/pub/c.jar"); }, "/pub/b.jar", true},
      {"one of its names taken by another file",
       [&] {
         folders.hardLink("/pub/b.jar", "/pub/c.jar");
         folders.writeFile("/d.jar", "d");
         clock.advance(kSecond);
         folders.move("/d.jar", "/pub/c.jar");
       },
       "/pub/b.jar", true},
      {"held file written", [&] { ASSERT_TRUE(folders.write(**held, "new").ok()); }, "/pub/held.tmp", true},
      {"held file renamed into place", [&] { ASSERT_TRUE(folders.renameOver("/pub/held.tmp", "/pub/b.jar").ok()); },
       "/pub/b.jar", true},
      {"listed, opened and read",
       [&] {
         ASSERT_TRUE(folders.list("/pub").ok());
         auto opened = folders.openRegular("/pub/b.jar");
         ASSERT_TRUE(opened.ok());
         EXPECT_EQ(readWhole(folders, *opened->Handle), "new");
       },
       "/pub/b.jar", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t before = clock.wallNs();
    clock.advance(kSecond);
    c.change();
    const FileStamp after = stampAt(folders, c.path);
    EXPECT_EQ(after.ChangedNs, c.moves ? clock.wallNs() : before) << "at " << (after.ChangedNs - kStart) / kSecond;
  }
  ASSERT_TRUE(folders.close(**held).ok());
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

  // A wait past the limit lets time run to it, then waits there, for
  // real, until something happens.
  const FolderWatch::Wake expected[] = {FolderWatch::Wake::Changed, FolderWatch::Wake::Woken,
                                        FolderWatch::Wake::TimedOut};
  for (int what = 0; what < 3; ++what) {
    SCOPED_TRACE(what);
    FolderWatch::Wake woke{};
    std::thread waiter([&] { woke = watch->wait(9500); });
    folders.awaitWatchWaiting();
    EXPECT_EQ(clock.wallNs(), kStart + 10 * kSecond);
    if (what == 0) folders.appendFile("/pub/a.jar", "b");
    if (what == 1) watch->wake();
    if (what == 2) folders.letClockRunTo(kStart + 20 * kSecond);
    waiter.join();
    EXPECT_EQ(woke, expected[what]);
  }
  EXPECT_EQ(clock.wallNs(), kStart + 19'500'000'000) << "the last wait ended at its own time";
}

// What a test does from outside to one folder system or the other: paths
// below a root of its own.
struct Outside {
  std::string Root;
  std::function<void(const std::string&)> AddFolder;
  std::function<void(const std::string&, const std::string&)> AddSymlink;  // path, target
  std::function<void(const std::string&, const std::string&)> Move;
  std::function<std::vector<std::string>(const std::string&)> Names;  // of a folder, in byte order
};

// A Dir stays the folder it opened when its name is moved and a link put
// there; a link is never opened as a folder, nor removed as one, nor made
// over; the calls within a folder find, make and remove inside it.
void dirsStayTheFolderTheyOpened(server::Folders& folders, const Outside& outside) {
  const std::string root = outside.Root;
  outside.AddFolder(root + "/dest");
  outside.AddFolder(root + "/dest/x");
  outside.AddFolder(root + "/victim");
  auto dest = folders.openDir(root + "/dest");
  ASSERT_TRUE(dest.ok()) << dest.error().message;
  ASSERT_NE(*dest, nullptr);
  auto x = folders.openDirAt(**dest, "x");
  ASSERT_TRUE(x.ok()) << x.error().message;
  ASSERT_NE(*x, nullptr);
  EXPECT_EQ((*x)->path(), root + "/dest/x");

  outside.Move(root + "/dest/x", root + "/dest/aside");
  outside.AddSymlink(root + "/dest/x", root + "/victim");
  auto held = folders.createHeldAt(**x, "1-1.tmp", 0644);
  ASSERT_TRUE(held.ok()) << held.error().message;
  EXPECT_EQ((*held)->path(), root + "/dest/x/1-1.tmp");
  ASSERT_TRUE(folders.write(**held, "copy").ok());
  ASSERT_TRUE(folders.makeFolderAt(**x, "sub").ok());
  ASSERT_TRUE(folders.renameAt(**x, "1-1.tmp", **x, "a.jar").ok());
  EXPECT_EQ(outside.Names(root + "/victim"), std::vector<std::string>{}) << "made through the link";
  EXPECT_EQ(outside.Names(root + "/dest/aside"), (std::vector<std::string>{"a.jar", "sub"}));
  auto listed = folders.listAt(**x);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Name, "a.jar");
  EXPECT_TRUE((*listed)[0].Stamp.IsRegular);
  auto stamp = folders.stampAt(**x, "a.jar");
  ASSERT_TRUE(stamp.ok());
  EXPECT_EQ(stamp->Size, 4u);

  // A held file stays; once closed, it goes.
  auto removed = folders.removeIfAbandonedAt(**x, "a.jar");
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(*removed) << "a held file was removed";
  ASSERT_TRUE(folders.close(**held).ok());
  removed = folders.removeIfAbandonedAt(**x, "a.jar");
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);

  // The link itself: no folder to open, make or remove as one.
  auto link = folders.openDirAt(**dest, "x");
  ASSERT_TRUE(link.ok()) << link.error().message;
  EXPECT_EQ(*link, nullptr) << "a link opened as a folder";
  auto byPath = folders.openDir(root + "/dest/x");
  ASSERT_TRUE(byPath.ok());
  EXPECT_EQ(*byPath, nullptr) << "a link opened as a folder";
  EXPECT_FALSE(folders.makeFolderAt(**dest, "x").ok()) << "a link taken for a folder";
  EXPECT_FALSE(folders.removeFolderAt(**dest, "x").ok()) << "a link removed as a folder";
  auto missing = folders.openDirAt(**dest, "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "open " + root + "/dest/missing: No such file or directory");
  EXPECT_FALSE(folders.removeAt(**dest, "aside").ok()) << "a folder removed as a file";
  ASSERT_TRUE(folders.removeAt(**dest, "x").ok());
  EXPECT_EQ(outside.Names(root + "/dest"), std::vector<std::string>{"aside"});
  ASSERT_TRUE(folders.removeFolderAt(**x, "sub").ok());
  ASSERT_TRUE(folders.removeFolderAt(**dest, "aside").ok());
  EXPECT_EQ(outside.Names(root + "/dest"), std::vector<std::string>{});
  // Removed while open: nothing more is made in it.
  EXPECT_FALSE(folders.makeFolderAt(**x, "late").ok());
}

TEST(VirtualFolders, LinksAreFollowedByPathsAndDirsStayTheFolderTheyOpened) {
  FakeClock clock(kStart);
  VirtualFolders folders(clock);
  folders.addFolder("/pub");
  folders.addFolder("/other");
  folders.writeFile("/other/a.jar", "a");
  folders.addSymlink("/pub/linked", "/other");
  folders.addSymlink("/pub/relative", "linked");
  // Through every name but the last; at the last only by a listing.
  EXPECT_EQ(folders.contents("/pub/linked/a.jar"), "a");
  EXPECT_EQ(folders.contents("/pub/relative/a.jar"), "a");
  auto listed = folders.list("/pub/linked");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_FALSE(stampAt(folders, "/pub/linked").IsRegular);
  EXPECT_FALSE(folders.makeFolder("/pub/linked").ok()) << "a link taken for a folder";
  ASSERT_TRUE(folders.renameOver("/pub/linked/a.jar", "/pub/linked/b.jar").ok());
  EXPECT_EQ(folders.names("/other"), std::vector<std::string>{"b.jar"});
  folders.addSymlink("/pub/loop", "/pub/loop");
  EXPECT_FALSE(folders.list("/pub/loop").ok());

  dirsStayTheFolderTheyOpened(folders,
                              Outside{"", [&](const std::string& p) { folders.addFolder(p); },
                                      [&](const std::string& p, const std::string& t) { folders.addSymlink(p, t); },
                                      [&](const std::string& from, const std::string& to) { folders.move(from, to); },
                                      [&](const std::string& p) { return folders.names(p); }});
}

class SystemDirsTest : public ScratchDirTest {
 protected:
  SystemDirsTest() : ScratchDirTest("quorvel-dirs") {}
};

TEST_F(SystemDirsTest, DirsStayTheFolderTheyOpened) {
  namespace fs = std::filesystem;
  dirsStayTheFolderTheyOpened(server::systemFolders(),
                              Outside{scratch(), [](const std::string& p) { fs::create_directory(p); },
                                      [](const std::string& p, const std::string& t) { fs::create_symlink(t, p); },
                                      [](const std::string& from, const std::string& to) { fs::rename(from, to); },
                                      [](const std::string& p) {
                                        std::vector<std::string> names;
                                        for (const auto& e : fs::directory_iterator(p)) {
                                          names.push_back(e.path().filename().string());
                                        }
                                        std::sort(names.begin(), names.end());
                                        return names;
                                      }});
}

}  // namespace
}  // namespace quorvel::test_support
