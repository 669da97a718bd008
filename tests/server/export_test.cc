// Export on the test's own folders and clock: it waits for files to settle
// (by the clock, not for real), lays out hard links on one file system and
// checked copies across two, refuses a file that changed after its digest or
// while it was copied (even within one tick of the clock, by the digest),
// names hard links whose file was changed in place, tidies what a killed
// run left and leaves what a running one holds, takes an entry for whole
// only when it is the very file or holds the digest's bytes, never writes
// or removes through a link put in DEST (before the run, or swapped in
// while a copy is written), and, through the fault wrapper, leaves nothing
// behind when a link, a read, a write, a sync, a rename or a folder fails
// half-way; and with a digest cache, reads only the files it cannot vouch
// for. The command itself, on real files and two real file systems, is
// export_test.py's.
#include "server/export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "common/chunked_read.h"
#include "common/digest.h"
#include "common/path.h"
#include "common/sha256.h"
#include "support/fake_client.h"
#include "support/fake_clock.h"
#include "support/faulty_folders.h"
#include "support/virtual_folders.h"

namespace quorvel::server {
namespace {

using Call = test_support::FaultyFolders::Call;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kHour = 3600 * kSecond;
constexpr std::int64_t kSettle = 3 * kSecond;
constexpr std::int64_t kStart = 1'800'000'000 * kSecond;
constexpr const char* kWork = "/dest/.quorvel-export";

std::string digestOf(const std::string& bytes) {
  Sha256 sha;
  sha.update(bytes);
  return digestText(sha.finish());
}

// Calls on the way to the disk shown to the test first, which may change
// the disk there.
class Watched final : public FoldersWrapper {
 public:
  using Before = std::function<void(Call call, const std::string& path, std::uint64_t offset)>;
  Watched(Folders& target, Before before) : FoldersWrapper(target), before_(std::move(before)) {}

  Result<std::vector<FolderEntry>> list(const std::string& dir) override {
    before_(Call::List, dir, 0);
    return FoldersWrapper::list(dir);
  }
  Result<OpenedFile> openRegular(const std::string& path) override {
    before_(Call::OpenRegular, path, 0);
    return FoldersWrapper::openRegular(path);
  }
  Result<std::size_t> readAt(OpenFile& file, char* buffer, std::size_t size, std::uint64_t offset) override {
    before_(Call::ReadAt, file.path(), offset);
    return FoldersWrapper::readAt(file, buffer, size, offset);
  }

 private:
  Before before_;
};

class ExportTest : public ::testing::Test {
 protected:
  ExportTest() : clock_(kStart), disk_(clock_) {
    disk_.addFolder("/pub");
    disk_.addFolder("/old");
  }

  Result<ExportSummary> exportNow(Folders* through = nullptr, std::int64_t settleNs = kSettle,
                                  const std::string& digestCache = {}) {
    logged.clear();
    return exportByDigest(
        "/pub", "/old", "/dest", settleNs, [this](const std::string& line) { logged.push_back(line); },
        through != nullptr ? *through : disk_, clock_, {}, digestCache);
  }

  // The entry of `name` under its digest `bytes`, as export lays it out.
  static std::string entry(const std::string& bytes, const std::string& name) {
    return "/dest/" + digestOf(bytes) + "/" + name;
  }

  std::string loggedText() const {
    std::string all;
    for (const auto& line : logged) all += line + "\n";
    return all;
  }

  test_support::FakeClock clock_;
  test_support::VirtualFolders disk_;
  std::vector<std::string> logged;
};

TEST_F(ExportTest, ClientsAreLaidOutBesideTheFilesAsTheServerAnnouncesThem) {
  disk_.addFolder("/clients");
  const std::string build = test_support::fakeClient("windows-x64", "1.0.1");
  disk_.writeFile("/pub/a.jar", "a");
  disk_.writeFile("/clients/quorvel.exe", build);
  disk_.writeFile("/clients/notes.txt", "no client");
  clock_.advance(kHour);
  logged.clear();
  auto summary =
      exportByDigest("/pub", "", "/dest", kSettle, [this](const std::string& line) { logged.push_back(line); }, disk_,
                     clock_, {"/clients/quorvel.exe", "/clients/notes.txt"});
  ASSERT_TRUE(summary.ok()) << summary.error().message;
  EXPECT_EQ(summary->Files, 2u);
  EXPECT_EQ(disk_.contents(entry(build, "quorvel.exe")), build);
  EXPECT_EQ(disk_.contents(entry("a", "a.jar")), "a");
  EXPECT_EQ(disk_.names("/dest").size(), 2u);
  EXPECT_NE(loggedText().find("未公布客户端 /clients/notes.txt：不是 Quorvel 客户端"), std::string::npos)
      << loggedText();
}

TEST_F(ExportTest, LinksSettledFilesAndWaitsByTheClockForThoseJustWritten) {
  disk_.writeFile("/pub/old.jar", "old");
  disk_.writeFile("/old/gone.jar", "gone");
  clock_.advance(kHour);
  const std::int64_t start = clock_.wallNs();
  disk_.writeFile("/pub/fresh.jar", "fresh");
  auto summary = exportNow();
  ASSERT_TRUE(summary.ok()) << summary.error().message;
  EXPECT_EQ(clock_.wallNs(), start + kSettle) << "waited other than a settle time for fresh.jar";
  EXPECT_EQ(summary->Files, 3u);
  EXPECT_EQ(summary->Linked, 3u);
  EXPECT_EQ(summary->NewBytes, 12u);
  for (const auto& [path, bytes] :
       {std::pair{"/pub/old.jar", "old"}, {"/pub/fresh.jar", "fresh"}, {"/old/gone.jar", "gone"}}) {
    auto source = disk_.stampOfPath(path);
    auto placed = disk_.stampOfPath(entry(bytes, baseName(path)));
    ASSERT_TRUE(source.ok() && placed.ok()) << path;
    EXPECT_EQ(placed->Inode, source->Inode) << path << " is no hard link";
  }
  EXPECT_EQ(disk_.names("/dest").size(), 3u) << "a work folder was left";

  auto again = exportNow();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Present, 3u);
  EXPECT_EQ(again->Linked + again->Copied, 0u);
}

// With a digest cache a run reads only what it cannot vouch for: every file
// at the first run, those its own hard links changed the status of at the
// second (a link moves that time), none at the third, and one written in
// place with its size and time kept at the fourth, which is placed under
// its new digest.
TEST_F(ExportTest, ADigestCacheSparesReadingFilesWhoseIdentityIsUnchanged) {
  disk_.addFolder("/state");
  disk_.writeFile("/pub/a.jar", "a");
  disk_.writeFile("/pub/b.jar", "b");
  disk_.writeFile("/old/c.jar", "c");
  clock_.advance(kHour);
  std::set<std::string> read;
  Watched reads(disk_, [&](Call call, const std::string& path, std::uint64_t) {
    if (call == Call::ReadAt && !path.starts_with("/state/")) read.insert(path);
  });
  const std::set<std::string> all = {"/pub/a.jar", "/pub/b.jar", "/old/c.jar"};
  for (const auto& expected : {all, all, std::set<std::string>{}}) {
    read.clear();
    clock_.advance(kHour);
    auto summary = exportNow(&reads, kSettle, "/state/digests");
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    EXPECT_EQ(summary->Files, 3u);
    EXPECT_EQ(summary->Failed, 0u) << loggedText();
    EXPECT_EQ(read, expected) << loggedText();
  }
  EXPECT_EQ(logged.front(), "已读取摘要缓存 /state/digests：3 个哈希值") << loggedText();

  const FileStamp was = *disk_.stampOfPath("/pub/b.jar");
  disk_.writeFile("/pub/b.jar", "B");
  disk_.setModified("/pub/b.jar", was.ModifiedNs);
  read.clear();
  clock_.advance(kHour);
  auto summary = exportNow(&reads, kSettle, "/state/digests");
  ASSERT_TRUE(summary.ok()) << summary.error().message;
  EXPECT_EQ(read, std::set<std::string>{"/pub/b.jar"});
  EXPECT_EQ(disk_.contents(entry("B", "b.jar")), "B");
}

TEST_F(ExportTest, AFileThatNeverSettlesEndsTheWaitAndIsLeftOut) {
  // Rewritten before every listing; with a settle time it is waited for a
  // settle time at most, without one the digest rounds are bounded.
  for (std::int64_t settle : {kSettle, std::int64_t{0}}) {
    SCOPED_TRACE(settle);
    disk_.erase("/pub");
    disk_.addFolder("/pub");
    disk_.writeFile("/pub/steady.jar", "steady");
    disk_.writeFile("/pub/busy.jar", "");
    clock_.advance(kHour);
    const std::int64_t start = clock_.wallNs();
    int listings = 0;
    Watched busy(disk_, [&](Call call, const std::string& path, std::uint64_t) {
      if (call != Call::List || path != "/pub") return;
      ++listings;
      clock_.advance(kSecond / 10);
      disk_.appendFile("/pub/busy.jar", "x");
    });
    auto summary = exportNow(&busy, settle);
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    EXPECT_EQ(summary->Files, 1u);
    EXPECT_EQ(summary->Linked, 1u);
    EXPECT_EQ(disk_.names("/dest/" + digestOf("steady")), std::vector<std::string>{"steady.jar"});
    EXPECT_LE(clock_.wallNs() - start, settle + listings * kSecond / 10);
    if (settle != 0) {
      EXPECT_NE(loggedText().find("未发布 busy.jar：刚被修改，等待 3 秒内不再变化"), std::string::npos) << loggedText();
    }
    disk_.erase("/dest");
  }
}

TEST_F(ExportTest, CopiesAcrossFileSystemsCheckedAndRepairsWhatIsNotWhole) {
  // Two chunks and a little: the copy is read and written in pieces.
  const std::string big(2 * kReadChunkSize + 5, 'b');
  disk_.writeFile("/pub/big.jar", big);
  disk_.writeFile("/pub/small.jar", "small");
  clock_.advance(kHour);
  disk_.addFileSystem("/dest");
  // A copy cut short by someone else.
  disk_.addFolder("/dest/" + digestOf(big));
  disk_.writeFile(entry(big, "big.jar"), big.substr(0, 1000));
  auto summary = exportNow();
  ASSERT_TRUE(summary.ok()) << summary.error().message;
  EXPECT_EQ(summary->Copied, 2u);
  EXPECT_EQ(summary->Linked, 0u);
  EXPECT_EQ(summary->NewBytes, big.size() + 5);
  EXPECT_EQ(disk_.contents(entry(big, "big.jar")), big);
  EXPECT_EQ(disk_.contents(entry("small", "small.jar")), "small");
  EXPECT_FALSE(disk_.held(entry(big, "big.jar"))) << "a copy left open";
  EXPECT_EQ(disk_.names("/dest").size(), 2u) << "the work folder was left";
  auto again = exportNow();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Present, 2u);
}

TEST_F(ExportTest, ACopyOfAFileThatChangedIsNotPlaced) {
  const std::string big(2 * kReadChunkSize + 5, 'b');
  struct Case {
    const char* what;
    bool duringCopy;  // else after the digest, before it is placed
    // Else within the tick of the clock it was written in, as a coarse
    // clock leaves it: the stamp stays the same. (Listed, without a settle
    // time, as a digest to take again once its time is old.)
    bool clockMoves;
    const char* failure;
  };
  const Case cases[] = {
      {"changed after its digest", false, true, "文件在计算哈希值之后已被修改或替换，下次导出时再导出"},
      {"changed while it is copied", true, true, "文件在复制时被修改，下次导出时再导出"},
      // Nothing but the digest of the copy tells this one.
      {"changed in place within a tick of the clock", true, false, "文件在复制时被修改，下次导出时再导出"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    disk_.erase("/pub");
    disk_.addFolder("/pub");
    clock_.advance(kHour);
    disk_.writeFile("/pub/big.jar", big);
    if (c.clockMoves) clock_.advance(kHour);
    disk_.addFileSystem("/dest");
    int opens = 0;
    bool changed = false;
    Watched changing(disk_, [&](Call call, const std::string& path, std::uint64_t offset) {
      if (path != "/pub/big.jar" || changed) return;
      if (call == Call::OpenRegular) ++opens;
      const bool now =
          c.duringCopy ? call == Call::ReadAt && opens == 2 && offset > 0 : call == Call::OpenRegular && opens == 2;
      if (!now) return;
      if (c.clockMoves) clock_.advance(kSecond);
      disk_.overwrite("/pub/big.jar", big.size() - 1, "X");  // not read yet
      changed = true;
    });
    const FileStamp before = *disk_.stampOfPath("/pub/big.jar");
    auto summary = exportNow(&changing, c.clockMoves ? kSettle : 0);
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    ASSERT_TRUE(changed);
    EXPECT_EQ(*disk_.stampOfPath("/pub/big.jar") == before, !c.clockMoves);
    EXPECT_EQ(summary->Failed, 1u);
    EXPECT_EQ(summary->Copied, 0u);
    EXPECT_EQ(logged, std::vector<std::string>{std::string("无法导出 /pub/big.jar - ") + c.failure});
    EXPECT_EQ(disk_.names("/dest/" + digestOf(big)), std::vector<std::string>{}) << "placed all the same";
    EXPECT_EQ(disk_.names(kWork), std::vector<std::string>{}) << "a copy was left";
    disk_.erase("/dest");
  }
}

TEST_F(ExportTest, AHardLinkWhoseFileWasChangedInPlaceIsNamed) {
  disk_.writeFile("/pub/a.jar", "version 1");
  clock_.advance(kHour);
  ASSERT_TRUE(exportNow().ok());
  // Rewritten in place (as cp onto it does): the entry of version 1 now
  // holds version 2's bytes.
  disk_.writeFile("/pub/a.jar", "version 2");
  clock_.advance(kHour);
  auto summary = exportNow();
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->Linked, 1u) << "the new version is exported all the same";
  EXPECT_EQ(summary->Failed, 1u);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind(
                "导出的 " + entry("version 1", "a.jar") + " 与 /pub/a.jar 是同一文件（硬链接），该文件已被原地修改", 0),
            0u)
      << logged[0];
  EXPECT_NE(exportSummaryText(*summary).find("；出错 1 处（见上）"), std::string::npos);
  // Nothing is removed.
  EXPECT_EQ(disk_.contents(entry("version 1", "a.jar")), "version 2");
  EXPECT_EQ(disk_.contents(entry("version 2", "a.jar")), "version 2");
}

TEST_F(ExportTest, LeftoversOfAKilledRunAreRemovedAndThoseOfARunningOneKept) {
  disk_.writeFile("/pub/a.jar", "a");
  clock_.advance(kHour);
  disk_.addFileSystem("/dest");
  disk_.addFolder(kWork);
  disk_.writeFile(std::string(kWork) + "/1-1.tmp", "left by a killed run");
  auto running = disk_.createHeld(std::string(kWork) + "/2-1.tmp", 0644);  // another run, copying
  ASSERT_TRUE(running.ok());
  auto summary = exportNow();
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->Copied, 1u);
  EXPECT_EQ(disk_.names(kWork), std::vector<std::string>{"2-1.tmp"});
  ASSERT_TRUE(disk_.close(**running).ok());
  ASSERT_TRUE(exportNow().ok());
  EXPECT_EQ(disk_.names("/dest"), std::vector<std::string>{digestOf("a")}) << "the work folder was left";
}

TEST_F(ExportTest, AWorkFolderThatIsALinkIsNeitherUsedNorEmptied) {
  // Someone who may write into DEST makes the work folder a link to a
  // folder of someone else's, with a file named as a killed run's copy.
  disk_.writeFile("/pub/a.jar", "a");
  clock_.advance(kHour);
  disk_.addFileSystem("/dest");  // a copy would need the work folder
  disk_.addFolder("/victim");
  disk_.writeFile("/victim/1-1.tmp", "not a copy of the export's");
  disk_.writeFile("/victim/crontab", "someone's own");
  disk_.addSymlink(kWork, "/victim");
  auto summary = exportNow();
  ASSERT_FALSE(summary.ok()) << "reported success";
  EXPECT_EQ(summary.error().message,
            std::string("导出文件夹中的 ") + kWork +
                " 不是文件夹本身（是链接或其他文件），不是导出建立的：导出不会使用也不会删除它，"
                "请检查后删除它");
  EXPECT_EQ(disk_.names("/victim"), (std::vector<std::string>{"1-1.tmp", "crontab"}));
  EXPECT_EQ(disk_.contents("/victim/1-1.tmp"), "not a copy of the export's");
  auto link = disk_.stampOfPath(kWork);
  ASSERT_TRUE(link.ok()) << "the link was removed";
  EXPECT_FALSE(link->IsRegular);
  EXPECT_EQ(disk_.names("/dest"), std::vector<std::string>{".quorvel-export"}) << "exported all the same";

  // A real work folder: only names of the export's own copies go.
  disk_.erase(kWork);
  disk_.addFolder(kWork);
  disk_.writeFile(std::string(kWork) + "/1-1.tmp", "left by a killed run");
  disk_.writeFile(std::string(kWork) + "/notes.txt", "not the export's");
  summary = exportNow();
  ASSERT_TRUE(summary.ok()) << summary.error().message;
  EXPECT_EQ(summary->Copied, 1u);
  EXPECT_EQ(disk_.names(kWork), std::vector<std::string>{"notes.txt"});
}

TEST_F(ExportTest, ADigestFolderThatIsALinkIsNeverWrittenThrough) {
  // big.jar is copied (DEST is another file system); its digest folder is a
  // link to another folder before the run, or becomes one while the copy is
  // written: the folder made removed, or moved aside, and a link put in its
  // place. Nothing reaches the other folder, and the link is named.
  const std::string big(2 * kReadChunkSize + 5, 'b');
  const std::string folder = "/dest/" + digestOf(big);
  struct Case {
    const char* what;
    bool before;
    const char* aside;  // where the folder made goes during the copy; none: removed
    std::size_t failed;
  };
  const Case cases[] = {
      {"a link before the run", true, nullptr, 2},
      {"swapped for a link during the copy", false, nullptr, 2},
      {"moved aside during the copy", false, "/dest/aside", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    disk_.erase("/pub");
    disk_.addFolder("/pub");
    disk_.writeFile("/pub/big.jar", big);
    clock_.advance(kHour);
    disk_.addFileSystem("/dest");
    disk_.addFolder("/victim");
    if (c.before) disk_.addSymlink(folder, "/victim");
    int opens = 0;
    bool swapped = false;
    Watched swapping(disk_, [&](Call call, const std::string& path, std::uint64_t offset) {
      if (c.before || path != "/pub/big.jar" || swapped) return;
      if (call == Call::OpenRegular) ++opens;
      if (call != Call::ReadAt || opens != 2 || offset == 0) return;  // the copy under way
      ASSERT_EQ(disk_.names(folder), std::vector<std::string>{});
      if (c.aside != nullptr) {
        disk_.move(folder, c.aside);
      } else {
        disk_.erase(folder);
      }
      disk_.addSymlink(folder, "/victim");
      swapped = true;
    });
    auto summary = exportNow(&swapping);
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    EXPECT_EQ(swapped, !c.before);
    EXPECT_EQ(disk_.names("/victim"), std::vector<std::string>{}) << "written through the link";
    EXPECT_EQ(summary->Failed, c.failed) << loggedText();
    EXPECT_NE(loggedText().find("导出文件夹中的 " + folder +
                                " 不是文件夹本身（是链接或其他文件），不是导出建立的：导出不会写入它"),
              std::string::npos)
        << loggedText();
    if (c.aside != nullptr) {
      // The rename went on into the folder it opened, wherever that went.
      EXPECT_TRUE(disk_.contents(std::string(c.aside) + "/big.jar") == big);
    }
    EXPECT_EQ(disk_.names(kWork), std::vector<std::string>{}) << "a copy was left";
    disk_.erase("/dest");
    disk_.erase("/victim");
  }
}

TEST_F(ExportTest, AnEntryOfTheRightSizeIsWholeOnlyWithTheDigestsBytes) {
  // On one file system (a link replaces it) and across two (a copy does),
  // an entry planted under the digest with the size of the file is
  // replaced; a copy with the right bytes (another file) is kept as whole.
  disk_.writeFile("/pub/a.jar", "the real a");
  disk_.writeFile("/pub/b.jar", "the real b");
  clock_.advance(kHour);
  for (bool acrossFileSystems : {false, true}) {
    SCOPED_TRACE(acrossFileSystems ? "across two file systems" : "on one file system");
    if (acrossFileSystems) {
      disk_.addFileSystem("/dest");
    } else {
      disk_.addFolder("/dest");
    }
    disk_.addFolder("/dest/" + digestOf("the real a"));
    disk_.writeFile(entry("the real a", "a.jar"), "a planted!");  // the same size
    disk_.addFolder("/dest/" + digestOf("the real b"));
    disk_.writeFile(entry("the real b", "b.jar"), "the real b");  // another file, the right bytes
    auto summary = exportNow();
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    EXPECT_EQ(summary->Present, 1u);
    EXPECT_EQ(summary->Linked + summary->Copied, 1u);
    EXPECT_EQ(summary->Copied, acrossFileSystems ? 1u : 0u);
    EXPECT_EQ(summary->Failed, 0u);
    EXPECT_EQ(disk_.contents(entry("the real a", "a.jar")), "the real a");
    EXPECT_EQ(logged, std::vector<std::string>{"导出文件夹中的 " + entry("the real a", "a.jar") +
                                               " 不是其哈希值的内容，已换成 /pub/a.jar 的这个版本"});
    auto again = exportNow();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->Present, 2u);
    EXPECT_TRUE(logged.empty()) << loggedText();
    disk_.erase("/dest");
  }
}

TEST_F(ExportTest, AFailureHalfWayLeavesNoCopyBehind) {
  const std::string big(kReadChunkSize + 5, 'b');
  const std::string bigEntry = entry(big, "big.jar");
  struct Case {
    const char* what;
    bool acrossFileSystems;
    bool cutEntry;  // a cut copy of big.jar lies at its entry
    test_support::FaultyFolders::Fault fault;
    std::size_t failed;
    const char* logged;  // the start of the line for big.jar
  };
  const Case cases[] = {
      {"a link fails",
       false,
       false,
       {.On = Call::LinkOpened, .Path = "/dest/", .FromCall = 1},
       1,
       "无法导出 /pub/big.jar - link "},
      {"replacing a cut entry, the rename fails",
       false,
       true,
       {.On = Call::RenameOver, .Path = kWork},
       1,
       "无法导出 /pub/big.jar - rename /dest/.quorvel-export/"},
      // The digest reads big.jar whole first; the copy fails after a chunk.
      {"a read fails half-way",
       true,
       false,
       {.On = Call::ReadAt, .Path = "/pub/big.jar", .AfterBytes = big.size() + kReadChunkSize},
       1,
       "无法导出 /pub/big.jar - read /pub/big.jar: Input/output error"},
      {"a write fails half-way",
       true,
       false,
       {.On = Call::Write, .Path = kWork, .AfterBytes = kReadChunkSize + 2, .Errno = ENOSPC},
       1,
       "无法导出 /pub/big.jar - write /dest/.quorvel-export/"},
      {"the sync fails",
       true,
       false,
       {.On = Call::Sync, .Path = kWork},
       1,
       "无法导出 /pub/big.jar - fsync /dest/.quorvel-export/"},
      {"the rename into place fails",
       true,
       false,
       {.On = Call::RenameOver, .Path = kWork},
       1,
       "无法导出 /pub/big.jar - rename /dest/.quorvel-export/"},
      {"the copy cannot be created",
       true,
       false,
       {.On = Call::CreateHeld, .Path = kWork},
       1,
       "无法导出 /pub/big.jar - open /dest/.quorvel-export/"},
      {"the work folder cannot be made",
       true,
       false,
       {.On = Call::MakeFolder, .Path = kWork, .Times = 0},
       2,
       "无法导出 /pub/big.jar - mkdir /dest/.quorvel-export: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    disk_.erase("/pub");
    disk_.addFolder("/pub");
    disk_.writeFile("/pub/big.jar", big);  // placed first, by its name
    disk_.writeFile("/pub/small.jar", "small");
    clock_.advance(kHour);
    if (c.acrossFileSystems) {
      disk_.addFileSystem("/dest");
    } else {
      disk_.addFolder("/dest");
    }
    if (c.cutEntry) {
      disk_.addFolder("/dest/" + digestOf(big));
      disk_.writeFile(bigEntry, "cut");
    }
    test_support::FaultyFolders faulty(disk_);
    faulty.add(c.fault);
    auto summary = exportNow(&faulty);
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    EXPECT_GE(faulty.failures(), 1) << "the fault never fired";
    EXPECT_EQ(summary->Files, 2u);
    EXPECT_EQ(summary->Failed, c.failed);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[0].rfind(c.logged, 0), 0u) << logged[0];
    EXPECT_EQ(disk_.contents(bigEntry), c.cutEntry ? std::optional<std::string>("cut") : std::nullopt);
    if (c.failed == 1) {
      EXPECT_EQ(disk_.contents(entry("small", "small.jar")), "small") << "the other file was not exported";
    }
    EXPECT_EQ(disk_.names(kWork), std::vector<std::string>{}) << "a copy was left";
    const auto dest = disk_.names("/dest");
    EXPECT_EQ(std::count(dest.begin(), dest.end(), ".quorvel-export"), 0) << "the work folder was left";
    disk_.erase("/dest");
  }

  // DEST itself cannot be made: nothing is exported.
  test_support::FaultyFolders faulty(disk_);
  faulty.add({.On = Call::MakeFolder, .Path = "/dest"});
  auto summary = exportNow(&faulty);
  ASSERT_FALSE(summary.ok());
  EXPECT_EQ(summary.error().message, "无法创建导出文件夹 - mkdir /dest: Input/output error");
}

}  // namespace
}  // namespace quorvel::server
