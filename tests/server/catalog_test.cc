// The catalog's rules on the test's own folders and clock: what is listed
// and left out, digests taken only of what changed, the settle time (a time
// that tells, one set back or ahead), the first listing's completeness,
// the coarse clock's re-check, failed and changing digests tried again,
// whole archives, and digests kept from a run before and for the next; time passes by moving the clock, never by
// waiting or by setting file times. On the disk itself: what the system's folders refuse to open and skip in a listing,
// their stamps of times beyond 2262, and their wording of a folder that cannot be read.
#include "server/catalog.h"

#include "common/digest.h"
#include "common/sha256.h"
#include "common/text.h"
#include "server/digest_cache.h"
#include "server/zip_fixture.h"
#include "support/fake_clock.h"
#include "support/faulty_folders.h"
#include "support/scratch_dir.h"
#include "support/virtual_folders.h"
#include "wire/mod_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kAbcdDigest = "88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589";
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kHour = 3600 * kSecond;
constexpr std::int64_t kSettle = 3 * kSecond;
// When the test's clock starts: 2027-01-15, on a whole second.
constexpr std::int64_t kStart = 1'800'000'000 * kSecond;

// Folders "/pub" and "/old" in memory, and the clock their files are
// stamped by.
class CatalogTest : public ::testing::Test {
 protected:
  CatalogTest() : clock_(kStart), disk_(clock_) {
    disk_.addFolder("/pub");
    disk_.addFolder("/old");
  }

  // Writes (or rewrites in place) a file at the clock's now.
  std::string put(const std::string& name, const std::string& bytes, const std::string& folder = "/pub") {
    const std::string path = folder + "/" + name;
    disk_.writeFile(path, bytes);
    return path;
  }

  // Moves the clock on to `wallNs`.
  void at(std::int64_t wallNs) {
    ASSERT_GE(wallNs, clock_.wallNs());
    clock_.advance(wallNs - clock_.wallNs());
  }

  FileStamp stamp(const std::string& path) {
    auto s = disk_.stampOfPath(path);
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : FileStamp{};
  }

  Catalog catalog(const std::string& retired, std::int64_t settleNs, std::vector<std::string>* logged = nullptr) {
    LogSink log;
    if (logged != nullptr) log = [logged](const std::string& line) { logged->push_back(line); };
    return Catalog("/pub", retired, settleNs, log, disk_);
  }

  Listing listAt(Catalog& catalog, std::int64_t nowNs) {
    auto listing = catalog.list(nowNs);
    EXPECT_TRUE(listing.ok()) << listing.error().message;
    return listing.ok() ? *listing : Listing{};
  }

  // Digests the jobs of `listing` as if started at `startedNs`, and records them.
  void digestAt(Catalog& catalog, const Listing& listing, std::int64_t startedNs, Folders* folders = nullptr) {
    for (const auto& job : listing.Jobs) {
      ++digests;
      catalog.record(
          DigestOutcome{job, digestListed(job.Path, job.Stamp, {}, folders != nullptr ? *folders : disk_), startedNs});
    }
  }

  // Lists, digests what the listing hands out and records it, until a
  // listing hands out nothing; returns that listing. `digests` counts the
  // jobs run.
  Listing settle(Catalog& catalog, std::int64_t nowNs = 0) {
    if (nowNs == 0) nowNs = clock_.wallNs();
    for (int round = 0; round < 10; ++round) {
      Listing listing = listAt(catalog, nowNs);
      if (listing.Jobs.empty()) return listing;
      digestAt(catalog, listing, nowNs);
    }
    ADD_FAILURE() << "listings never settled";
    return {};
  }

  test_support::FakeClock clock_;
  test_support::VirtualFolders disk_;
  int digests = 0;
};

std::string digestOf(const std::string& bytes) {
  Sha256 sha;
  sha.update(bytes);
  return digestText(sha.finish());
}

std::vector<std::string> names(const std::vector<wire::Mod>& mods) {
  std::vector<std::string> out;
  for (const auto& m : mods) out.push_back(m.Name);
  return out;
}

TEST_F(CatalogTest, ListsRegularFilesWithPublishableNamesInByteOrder) {
  put("b.jar", "abc");
  put("C.jar", "");
  put("模组.jar", "abcd");
  put("a b.jar", "abc");
  put(".hidden", "abc");
  put("x.jar.filepart", "ab");
  put("nul.jar", "abc");
  disk_.addFolder("/pub/sub.jar");
  put("sub.jar/inner.jar", "abc");
  disk_.addSymlink("/pub/link.jar", "/pub/b.jar");
  disk_.addSymlink("/pub/dangling.jar", "/elsewhere");
  disk_.addPipe("/pub/pipe.jar");
  put("back\\slash.jar", "abc");
  put("forged:\nline.jar", "abc");  // a line of its own in the log, unless escaped
  put("bad\xff.jar", "abc");
  put("y.jar~", "abc", "/old");
  put("gone.jar", "abc", "/old");
  at(kStart + kHour);

  std::vector<std::string> logged;
  Catalog catalog = this->catalog("/old", kSettle, &logged);
  Listing listing = settle(catalog);
  const auto& mods = listing.List.Mods;
  EXPECT_TRUE(listing.Complete);
  ASSERT_EQ(names(mods), (std::vector<std::string>{"C.jar", "a b.jar", "b.jar", "模组.jar"}));
  EXPECT_EQ(mods[0].Hash, kEmptyDigest);
  EXPECT_EQ(mods[2].Hash, kAbcDigest);
  EXPECT_EQ(mods[3].Hash, kAbcdDigest);
  // Each with the size of the version digested.
  EXPECT_EQ(mods[0].Size, 0u);
  EXPECT_EQ(mods[2].Size, 3u);
  EXPECT_EQ(mods[3].Size, 4u);
  EXPECT_EQ(listing.List.Delete, (std::map<std::string, std::string>{{"gone.jar", kAbcDigest}}));
  EXPECT_EQ(digests, 5) << "a file left out by its name was digested";
  // Each file left out is logged once with its reason, not at every listing.
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "未发布 .hidden：隐藏文件（名称以 . 开头）",
                        "未发布 back\\x5Cslash.jar：客户端无法按此名称请求（名称含有 \\ 或 :）",
                        "未发布 bad\\xFF.jar：文件名不是 UTF-8 编码，客户端无法请求",
                        "未发布 forged:\\x0Aline.jar：客户端无法按此名称请求（名称含有 \\ 或 :）",
                        "未发布 nul.jar：Windows 客户端无法保存此文件名 - it is a device name on Windows",
                        "未发布 x.jar.filepart：上传中的临时文件",
                        "未发布停用版本 y.jar~：编辑器的备份文件",
                    }));
  EXPECT_EQ(listing.LeftOut, 7u);
  listAt(catalog, clock_.wallNs());
  EXPECT_EQ(logged.size(), 7u);
}

// Names a Windows client would take for one file are all left out, each
// logged naming another, settled or not and whatever their contents; once
// only one of them is left it is listed. The retired folder names versions
// to remove, which any name may.
TEST_F(CatalogTest, NamesThatDifferOnlyInLetterCaseAreAllLeftOut) {
  put("Mod.jar", "abc");
  put("mod.jar", "abcd");
  put("MOD.JAR", "abc");
  put("\u00C9T\u00C9.jar", "abc");
  put("\u00E9t\u00E9.jar", "abc");
  put("other.jar", "abc");
  put("x.jar", "abc", "/old");
  put("X.jar", "abcd", "/old");
  at(kStart + kHour);
  put("\u00E9T\u00E9.jar", "abcd");  // written just now: not settled, and still in the way
  std::vector<std::string> logged;
  Catalog catalog = this->catalog("/old", kSettle, &logged);
  Listing listing = settle(catalog);
  EXPECT_EQ(names(listing.List.Mods), std::vector<std::string>{"other.jar"});
  EXPECT_EQ(listing.List.Delete, (std::map<std::string, std::string>{{"X.jar", kAbcdDigest}, {"x.jar", kAbcDigest}}));
  const std::string same = " 当作同一个文件（名称只有字母大小写不同）";
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "未发布 MOD.JAR：Windows 客户端会把它与 Mod.jar" + same,
                        "未发布 Mod.jar：Windows 客户端会把它与 MOD.JAR" + same,
                        "未发布 mod.jar：Windows 客户端会把它与 MOD.JAR" + same,
                        "未发布 \u00C9T\u00C9.jar：Windows 客户端会把它与 \u00E9T\u00E9.jar" + same,
                        "未发布 \u00E9T\u00E9.jar：Windows 客户端会把它与 \u00C9T\u00C9.jar" + same,
                        "未发布 \u00E9t\u00E9.jar：Windows 客户端会把它与 \u00C9T\u00C9.jar" + same,
                    }));
  EXPECT_EQ(listing.LeftOut, 6u);
  EXPECT_EQ(digests, 3) << "a name left out was digested";

  disk_.erase("/pub/Mod.jar");
  disk_.erase("/pub/MOD.JAR");
  disk_.erase("/pub/\u00C9T\u00C9.jar");
  disk_.erase("/pub/\u00E9T\u00E9.jar");
  at(kStart + 2 * kHour);
  listing = settle(catalog);
  EXPECT_EQ(names(listing.List.Mods), (std::vector<std::string>{"mod.jar", "other.jar", "\u00E9t\u00E9.jar"}));
  EXPECT_EQ(listing.List.Mods[0].Hash, kAbcdDigest);
  EXPECT_EQ(listing.LeftOut, 0u);
}

TEST_F(CatalogTest, FilesAreLeftOutUntilDigestedAndTheFirstListingIsIncomplete) {
  put("a.jar", "abc");
  put("b.jar", "abcd");
  at(kStart + kHour);
  Catalog catalog = this->catalog("", kSettle);
  auto first = listAt(catalog, clock_.wallNs());
  EXPECT_FALSE(first.Complete);
  EXPECT_TRUE(first.List.Mods.empty());
  ASSERT_EQ(first.Jobs.size(), 2u);
  // Jobs out are not handed out again.
  auto again = listAt(catalog, clock_.wallNs());
  EXPECT_TRUE(again.Jobs.empty());
  EXPECT_FALSE(again.Complete);

  catalog.record(digestJob(first.Jobs[0], {}, disk_, clock_));
  auto half = listAt(catalog, clock_.wallNs());
  EXPECT_FALSE(half.Complete);
  EXPECT_EQ(names(half.List.Mods), std::vector<std::string>{"a.jar"});

  catalog.record(digestJob(first.Jobs[1], {}, disk_, clock_));
  auto whole = listAt(catalog, clock_.wallNs());
  EXPECT_TRUE(whole.Complete);
  EXPECT_EQ(names(whole.List.Mods), (std::vector<std::string>{"a.jar", "b.jar"}));
}

TEST_F(CatalogTest, DigestsOnlyWhatChanged) {
  for (const char* name : {"a.jar", "b.jar", "c.jar", "d.jar", "e.jar", "f.jar"}) put(name, "abc");
  at(kStart + kHour);
  Catalog catalog = this->catalog("/old", kSettle);
  settle(catalog);
  EXPECT_EQ(digests, 6);
  settle(catalog);
  EXPECT_EQ(digests, 6) << "an unchanged folder was digested again";

  at(kStart + kHour + kSecond);
  put("a.jar", "abcd");  // new size
  put("b.jar", "abd");   // same size, in place, a later time
  // Same size and time, another file moved over it.
  disk_.writeFile("/c.new", "xyz");
  disk_.setModified("/c.new", stamp("/pub/c.jar").ModifiedNs);
  disk_.move("/c.new", "/pub/c.jar");
  disk_.erase("/pub/d.jar");
  disk_.move("/pub/e.jar", "/pub/e2.jar");  // renamed: same file
  disk_.move("/pub/f.jar", "/old/f.jar");   // retired: same file
  put("g.jar", "");
  at(kStart + 2 * kHour);

  Listing listing = settle(catalog);
  EXPECT_EQ(digests, 10);
  const auto& mods = listing.List.Mods;
  ASSERT_EQ(names(mods), (std::vector<std::string>{"a.jar", "b.jar", "c.jar", "e2.jar", "g.jar"}));
  EXPECT_EQ(mods[0].Hash, kAbcdDigest);
  EXPECT_NE(mods[1].Hash, kAbcDigest);
  EXPECT_NE(mods[2].Hash, kAbcDigest);
  EXPECT_EQ(mods[3].Hash, kAbcDigest);
  EXPECT_EQ(mods[4].Hash, kEmptyDigest);
  EXPECT_EQ(listing.List.Delete, (std::map<std::string, std::string>{{"f.jar", kAbcDigest}}));

  // A file put back under a removed name is digested, not taken from before.
  put("d.jar", "abcd");
  at(kStart + 3 * kHour);
  settle(catalog);
  EXPECT_EQ(digests, 11);
}

TEST_F(CatalogTest, FilesAreDigestedAndListedOnlyOnceSettled) {
  const std::int64_t t0 = kStart + kHour;
  std::vector<std::string> logged;
  Catalog catalog = this->catalog("", kSettle, &logged);

  put("moved.jar", "abc");  // an hour before: as a file moved in with its old time
  at(t0);
  put("written.jar", "abc");  // written just now
  put("ahead.jar", "abcd");
  disk_.setModified("/pub/ahead.jar", t0 + 24 * kHour);  // dated a day ahead
  auto first = listAt(catalog, t0);
  ASSERT_EQ(first.Jobs.size(), 1u) << "only the file moved in is settled";
  EXPECT_EQ(first.Jobs[0].Path, "/pub/moved.jar");
  EXPECT_EQ(first.LeftOut, 2u);
  EXPECT_EQ(first.WakeAtNs, t0 + kSettle);
  EXPECT_EQ(logged, (std::vector<std::string>{"未发布 ahead.jar：刚被修改，等待 3 秒内不再变化",
                                              "未发布 written.jar：刚被修改，等待 3 秒内不再变化"}));
  digestAt(catalog, first, t0);

  auto before = listAt(catalog, t0 + kSettle - 1);
  EXPECT_EQ(names(before.List.Mods), std::vector<std::string>{"moved.jar"});
  EXPECT_TRUE(before.Jobs.empty()) << "digested before it settled";

  // Settled: both the written file and the one whose time cannot tell
  // (it has stayed as it is since the first listing).
  auto settled = listAt(catalog, t0 + kSettle);
  EXPECT_EQ(settled.Jobs.size(), 2u);
  EXPECT_EQ(settled.LeftOut, 0u);
  digestAt(catalog, settled, t0 + kSettle);
  auto all = listAt(catalog, t0 + kSettle);
  EXPECT_EQ(names(all.List.Mods), (std::vector<std::string>{"ahead.jar", "moved.jar", "written.jar"}));
  EXPECT_TRUE(all.Jobs.empty());
  EXPECT_EQ(all.WakeAtNs, 0);

  // Changed in place: left out again until it settles once more, counted
  // from its new time.
  at(t0 + 4 * kSecond);
  put("written.jar", "abcd");
  auto changed = listAt(catalog, t0 + 5 * kSecond);
  EXPECT_EQ(names(changed.List.Mods), (std::vector<std::string>{"ahead.jar", "moved.jar"}));
  EXPECT_TRUE(changed.Jobs.empty());
  EXPECT_EQ(changed.WakeAtNs, t0 + 4 * kSecond + kSettle);
  EXPECT_EQ(logged.back(), "未发布 written.jar：刚被修改，等待 3 秒内不再变化");
  EXPECT_EQ(listAt(catalog, t0 + 4 * kSecond + kSettle).Jobs.size(), 1u);

  // Changed with its time set back, as "cp -p" leaves a file: the time does
  // not tell when it changed, so the settle time runs from this listing.
  put("moved.jar", "abcde");
  disk_.setModified("/pub/moved.jar", t0 - 2 * kHour);
  auto setBack = listAt(catalog, t0 + 10 * kSecond);
  EXPECT_TRUE(setBack.Jobs.empty());
  EXPECT_EQ(setBack.WakeAtNs, t0 + 10 * kSecond + kSettle);
  EXPECT_EQ(listAt(catalog, t0 + 10 * kSecond + kSettle).Jobs.size(), 1u);
}

TEST_F(CatalogTest, FirstListingWaitsForFilesThatMaySettleWithinASettleTime) {
  const std::int64_t t0 = kStart + kHour;
  Catalog catalog = this->catalog("", kSettle);
  put("old.jar", "abc");
  at(t0 - kSecond);
  put("quiet.jar", "abc");  // settles at t0 + 2 s
  at(t0);
  put("busy.jar", "a");  // keeps changing

  auto first = listAt(catalog, t0);
  EXPECT_FALSE(first.Complete);
  ASSERT_EQ(first.Jobs.size(), 1u);
  digestAt(catalog, first, t0);
  EXPECT_EQ(first.WakeAtNs, t0 + 2 * kSecond);

  at(t0 + kSecond);
  put("busy.jar", "ab");
  auto quietSettled = listAt(catalog, t0 + 2 * kSecond);
  EXPECT_FALSE(quietSettled.Complete) << "complete before the file that settled was digested";
  ASSERT_EQ(quietSettled.Jobs.size(), 1u);
  digestAt(catalog, quietSettled, t0 + 2 * kSecond);
  auto waitingForBusy = listAt(catalog, t0 + 2 * kSecond);
  EXPECT_FALSE(waitingForBusy.Complete) << "busy.jar may still settle within a settle time of being found";
  EXPECT_EQ(waitingForBusy.WakeAtNs, t0 + kSettle);

  at(t0 + 2 * kSecond + kSecond / 2);
  put("busy.jar", "abc");
  auto through = listAt(catalog, t0 + kSettle);
  EXPECT_TRUE(through.Complete) << "busy.jar kept changing through a whole settle time";
  EXPECT_EQ(names(through.List.Mods), (std::vector<std::string>{"old.jar", "quiet.jar"}));
  EXPECT_EQ(through.WakeAtNs, t0 + 2 * kSecond + kSecond / 2 + kSettle) << "when busy.jar settles";
}

TEST_F(CatalogTest, ListedFilesTellWhereEachLiesAndWhichStampWasDigested) {
  const std::string published = put("a.jar", "abc");
  const std::string retired = put("a.jar", "abcd", "/old");
  at(kStart + kHour);
  Catalog catalog = this->catalog("/old", 0);
  Listing listing = settle(catalog);
  EXPECT_EQ(listing.Files, (std::vector<ListedFile>{{"a.jar", kAbcDigest, published, stamp(published), false, true},
                                                    {"a.jar", kAbcdDigest, retired, stamp(retired), true, true}}));

  // The same bytes written again: the same list, another stamp.
  put("a.jar", "abc");
  at(kStart + 2 * kHour);
  Listing touched = settle(catalog);
  EXPECT_EQ(wire::modListJson(touched.List), wire::modListJson(listing.List));
  ASSERT_EQ(touched.Files.size(), 2u);
  EXPECT_EQ(touched.Files[0].Stamp, stamp(published));
  EXPECT_NE(touched.Files[0].Stamp, listing.Files[0].Stamp);
}

// A start with the digests of the run before: a file found with the very
// identity of one of them is listed at once without being read; any other is
// a file found at a start, as without them (digested at once when its time
// is old, after the settle time when it was written just now).
TEST_F(CatalogTest, AdoptedDigestsServeOnlyFilesWhoseIdentityIsUnchanged) {
  for (const char* name : {"same.jar", "inplace.jar", "renamed.jar", "written.jar"}) put(name, "abc");
  put("retired.jar", "abcd", "/old");
  const std::int64_t digested = kStart + kHour;
  at(digested);
  Catalog before = this->catalog("/old", kSettle);
  settle(before);
  ASSERT_EQ(digests, 5);
  const std::vector<CachedDigest> kept = before.digestsListed();
  ASSERT_EQ(kept.size(), 5u);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kept[i].TakenNs, digested);
    EXPECT_EQ(kept[i].Stamp.ChangedNs, kStart);
    if (i > 0) {
      EXPECT_LT(kept[i - 1].Stamp.Inode, kept[i].Stamp.Inode) << "not in the order of identities";
    }
  }

  // While no publisher runs: the same size and the old time put back after
  // a write in place, a rename, and a write just before the start.
  at(kStart + 2 * kHour);
  const FileStamp was = stamp("/pub/inplace.jar");
  disk_.writeFile("/pub/inplace.jar", "xyz");
  disk_.setModified("/pub/inplace.jar", was.ModifiedNs);
  ASSERT_TRUE(sameStamp(stamp("/pub/inplace.jar"), was)) << "the case needs all but the status-change time alike";
  disk_.move("/pub/renamed.jar", "/pub/moved.jar");
  at(kStart + 3 * kHour);
  put("written.jar", "abcd");
  const std::int64_t start = clock_.wallNs();

  Catalog after = this->catalog("/old", kSettle);
  after.adopt(kept);
  digests = 0;
  Listing first = listAt(after, start);
  std::vector<std::string> jobs;
  for (const auto& job : first.Jobs) jobs.push_back(job.Path);
  EXPECT_EQ(jobs, (std::vector<std::string>{"/pub/inplace.jar", "/pub/moved.jar"}));
  EXPECT_EQ(names(first.List.Mods), std::vector<std::string>{"same.jar"});
  EXPECT_EQ(first.List.Delete, (std::map<std::string, std::string>{{"retired.jar", kAbcdDigest}}));
  EXPECT_EQ(after.adoptedUsed(), 2u);
  EXPECT_FALSE(first.Complete);
  digestAt(after, first, start);
  Listing digestedAgain = listAt(after, start);
  EXPECT_EQ(names(digestedAgain.List.Mods), (std::vector<std::string>{"inplace.jar", "moved.jar", "same.jar"}));
  EXPECT_EQ(digestedAgain.List.Mods[0].Hash, digestOf("xyz"));
  EXPECT_FALSE(digestedAgain.Complete) << "written.jar may settle yet";
  EXPECT_TRUE(digestedAgain.Jobs.empty()) << "written.jar was digested before it settled";
  Listing settled = settle(after, start + kSettle);
  EXPECT_TRUE(settled.Complete);
  EXPECT_EQ(settled.List.Mods.size(), 4u);
  EXPECT_EQ(digests, 3);
  EXPECT_EQ(after.adoptedUsed(), 2u) << "a later listing took a digest from before";
}

// A file moved in keeps its old time, but its status-change time is just
// now: a digest taken at once does not vouch for it in a cache. With a
// cache, such a digest, and the digest of a file renamed since, is taken
// again once that time is old, the file listed meanwhile; without one,
// neither is read again.
TEST_F(CatalogTest, ForACacheAFileIsDigestedAgainOnceItsStatusChangeIsOld) {
  disk_.writeFile("/a.jar", "abc");
  at(kStart + kHour);
  disk_.move("/a.jar", "/pub/a.jar");
  const std::int64_t moved = clock_.wallNs();
  auto racy = [](const Catalog& c, std::int64_t at) {
    return trustedDigests(DigestCacheFile{"/pub", at, c.digestsListed()}, at).Racy;
  };
  Catalog plain = this->catalog("", kSettle);
  Catalog renewing = this->catalog("", kSettle);
  renewing.renewForCache();
  for (Catalog* c : {&plain, &renewing}) {
    Listing first = listAt(*c, moved);
    ASSERT_EQ(first.Jobs.size(), 1u);
    digestAt(*c, first, moved);
    EXPECT_EQ(names(listAt(*c, moved).List.Mods), std::vector<std::string>{"a.jar"});
    EXPECT_EQ(racy(*c, moved), 1u);
  }
  Listing waiting = listAt(renewing, moved + kSecond);
  EXPECT_EQ(names(waiting.List.Mods), std::vector<std::string>{"a.jar"});
  EXPECT_TRUE(waiting.Jobs.empty());
  EXPECT_EQ(waiting.WakeAtNs, moved + kCoarseClockNs + 1);
  Listing due = listAt(renewing, moved + kCoarseClockNs + 1);
  ASSERT_EQ(due.Jobs.size(), 1u);
  EXPECT_EQ(names(due.List.Mods), std::vector<std::string>{"a.jar"}) << "left out while digested again";
  digestAt(renewing, due, moved + kCoarseClockNs + 1);
  EXPECT_TRUE(listAt(renewing, moved + kCoarseClockNs + 1).Jobs.empty());
  EXPECT_EQ(racy(renewing, moved + kCoarseClockNs + 1), 0u);

  at(moved + kHour);
  disk_.move("/pub/a.jar", "/pub/b.jar");
  const std::int64_t renamed = clock_.wallNs();
  for (Catalog* c : {&plain, &renewing}) {
    Listing listing = listAt(*c, renamed);
    EXPECT_EQ(names(listing.List.Mods), std::vector<std::string>{"b.jar"});
    EXPECT_TRUE(listing.Jobs.empty()) << "a renamed file was read again at once";
  }
  EXPECT_TRUE(listAt(plain, renamed + kHour).Jobs.empty()) << "read again without a cache";
  Listing renewed = listAt(renewing, renamed + kCoarseClockNs + 1);
  ASSERT_EQ(renewed.Jobs.size(), 1u);
  digestAt(renewing, renewed, renamed + kCoarseClockNs + 1);
  EXPECT_TRUE(listAt(renewing, renamed + kCoarseClockNs + 1).Jobs.empty());
  const auto kept = renewing.digestsListed();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Stamp.ChangedNs, renamed);
  EXPECT_EQ(kept[0].Hash, kAbcDigest);
  EXPECT_TRUE(listAt(renewing, renamed + kHour).Jobs.empty()) << "digested in a loop";
}

TEST_F(CatalogTest, WithoutASettleTimeARecentDigestIsTakenAgainOnceItsTimeIsOld) {
  // Its time could still be shared by a write that follows, so its digest
  // is published but taken again once the time is old enough to tell.
  put("fresh.jar", "abc");
  const std::int64_t written = clock_.wallNs();
  Catalog catalog = this->catalog("", 0);
  auto first = listAt(catalog, written);
  ASSERT_EQ(first.Jobs.size(), 1u);
  digestAt(catalog, first, written);

  // Listed, and not digested in a loop while the time is recent.
  for (std::int64_t now : {written, written + kSecond}) {
    auto listing = listAt(catalog, now);
    EXPECT_TRUE(listing.Jobs.empty());
    EXPECT_EQ(listing.WakeAtNs, written + kCoarseClockNs + 1);
    ASSERT_EQ(listing.List.Mods.size(), 1u);
    EXPECT_EQ(listing.List.Mods[0].Hash, kAbcDigest);
    ASSERT_EQ(listing.Files.size(), 1u);
    EXPECT_FALSE(listing.Files[0].Settled);
  }
  auto later = listAt(catalog, written + 3 * kSecond);
  ASSERT_EQ(later.Jobs.size(), 1u);
  EXPECT_EQ(later.List.Mods.size(), 1u);
  digestAt(catalog, later, written + 3 * kSecond);
  auto settled = listAt(catalog, written + 10 * kSecond);
  EXPECT_TRUE(settled.Jobs.empty());
  ASSERT_EQ(settled.Files.size(), 1u);
  EXPECT_TRUE(settled.Files[0].Settled);
  EXPECT_EQ(settled.WakeAtNs, 0);
}

TEST_F(CatalogTest, ArchivesAreListedOnlyWhole) {
  const std::string whole = test_zip::makeZip({{"a.class", std::string(5000, 'a')}}, "comment").Bytes;
  put("whole.jar", whole);
  put("cut.jar", whole.substr(0, whole.size() / 2));
  put("cut.zip", whole.substr(0, whole.size() - 1));
  put("notes.jar", "not an archive");
  put("empty.jar", "");
  put("retired-cut.jar", whole.substr(0, 100), "/old");
  at(kStart + kHour);
  std::vector<std::string> logged;
  Catalog catalog = this->catalog("/old", kSettle, &logged);
  Listing listing = settle(catalog);
  EXPECT_EQ(names(listing.List.Mods), (std::vector<std::string>{"empty.jar", "notes.jar", "whole.jar"}));
  EXPECT_TRUE(listing.List.Delete.empty());
  EXPECT_EQ(listing.LeftOut, 3u);
  const std::string reason = "压缩包不完整（文件末尾没有中央目录结束记录，可能仍在上传或已被截断）";
  EXPECT_EQ(logged, (std::vector<std::string>{"未发布 cut.jar：" + reason, "未发布 cut.zip：" + reason,
                                              "未发布停用版本 retired-cut.jar：" + reason}));
  // Not read again while it stays as it is; listed once it is whole.
  settle(catalog);
  EXPECT_EQ(digests, 6);
  at(kStart + kHour + kSecond);
  put("cut.jar", whole);
  const std::int64_t now = clock_.wallNs();
  listAt(catalog, now);
  listing = settle(catalog, now + kSettle);
  EXPECT_EQ(names(listing.List.Mods), (std::vector<std::string>{"cut.jar", "empty.jar", "notes.jar", "whole.jar"}));
  EXPECT_EQ(listing.List.Mods[0].Hash, listing.List.Mods[3].Hash);
}

TEST_F(CatalogTest, FailedAndChangingDigestsAreLeftOutAndTriedAgain) {
  put("a.jar", "abc");
  put("b.jar", "abcd");
  at(kStart + kHour);
  // a.jar cannot be read, twice; a read error may pass, and the third try
  // goes through.
  test_support::FaultyFolders faulty(disk_);
  faulty.add({.On = test_support::FaultyFolders::Call::ReadAt, .Path = "/pub/a.jar", .Times = 2});
  std::vector<std::string> logged;
  Catalog catalog(
      "/pub", "", kSettle, [&](const std::string& line) { logged.push_back(line); }, faulty);
  const std::int64_t now = clock_.wallNs();
  auto first = listAt(catalog, now);
  ASSERT_EQ(first.Jobs.size(), 2u);
  catalog.record(digestJob(first.Jobs[0], {}, faulty, clock_));  // a.jar fails
  Digest changing;                                               // b.jar changed while read
  catalog.record(DigestOutcome{first.Jobs[1], changing, now});

  auto soon = listAt(catalog, now + kSecond);
  EXPECT_TRUE(soon.Complete) << "every file was tried once";
  EXPECT_TRUE(soon.List.Mods.empty());
  EXPECT_TRUE(soon.Jobs.empty()) << "tried again before the retry time";
  EXPECT_EQ(soon.WakeAtNs, now + kRetryFailedNs);
  EXPECT_EQ(soon.LeftOut, 2u);
  EXPECT_EQ(logged, (std::vector<std::string>{"未发布 a.jar：无法计算哈希值 - read /pub/a.jar: Input/output error",
                                              "未发布 b.jar：读取时文件发生了变化，稍后再试"}));

  const std::int64_t retry = now + kRetryFailedNs;
  auto later = listAt(catalog, retry);
  ASSERT_EQ(later.Jobs.size(), 2u);
  digestAt(catalog, later, retry, &faulty);  // a.jar fails the same way, not logged again
  auto listing = listAt(catalog, retry);
  EXPECT_EQ(names(listing.List.Mods), std::vector<std::string>{"b.jar"});
  EXPECT_EQ(listing.WakeAtNs, retry + kRetryFailedNs) << "the retry time runs from the try";
  EXPECT_EQ(logged.size(), 2u);

  auto third = listAt(catalog, retry + kRetryFailedNs);
  ASSERT_EQ(third.Jobs.size(), 1u);
  digestAt(catalog, third, retry + kRetryFailedNs, &faulty);
  EXPECT_EQ(names(listAt(catalog, retry + kRetryFailedNs).List.Mods), (std::vector<std::string>{"a.jar", "b.jar"}));
  EXPECT_EQ(faulty.failures(), 2);
}

// Times far ahead and far back, at the ends of nanoseconds since the epoch:
// such a file is listed once a settle time has passed since it was found,
// without a sum that overflows.
TEST_F(CatalogTest, FilesDatedAtTheEndsOfTimeAreListed) {
  for (std::int64_t modified : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(modified);
    disk_.erase("/pub");
    disk_.addFolder("/pub");
    put("far.jar", "abc");
    disk_.setModified("/pub/far.jar", modified);
    Catalog catalog = this->catalog("", kSettle);
    const std::int64_t now = clock_.wallNs();
    auto found = listAt(catalog, now);
    EXPECT_TRUE(found.Jobs.empty()) << "a time that cannot tell was taken as settled";
    EXPECT_EQ(found.WakeAtNs, now + kSettle);
    Listing listing = settle(catalog, now + kSettle);
    ASSERT_EQ(names(listing.List.Mods), std::vector<std::string>{"far.jar"});
    EXPECT_EQ(listing.List.Mods[0].Hash, kAbcDigest);
  }
}

TEST_F(CatalogTest, DigestOfAFileChangedSinceListingIsNotStable) {
  // Two chunks and a little, so that a change can come while it is read.
  const std::string bytes(kDigestChunkSize + 3, 'q');
  const std::string path = put("a.jar", bytes);
  auto same = digestListed(path, stamp(path), {}, disk_);
  ASSERT_TRUE(same.ok()) << same.error().message;
  EXPECT_TRUE(same->Stable);
  Sha256 sha;
  sha.update(bytes);
  EXPECT_EQ(same->Hash, digestText(sha.finish()));
  auto cancelled = digestListed(
      path, stamp(path), [](std::uint64_t) { return false; }, disk_);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message, "digest of /pub/a.jar cancelled");

  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"appended", [&] { disk_.appendFile(path, "d"); }},
      {"rewritten in place, same size",
       [&] {
         clock_.advance(kSecond);
         disk_.overwrite(path, 0, "x");
       }},
      // Only the path, looked at after reading, tells this one: the file
      // opened stays the old one to the end.
      {"replaced by rename, same size and time",
       [&] {
         disk_.writeFile("/new", std::string(bytes.size(), 'r'));
         disk_.setModified("/new", stamp(path).ModifiedNs);
         disk_.move("/new", path);
       }},
  };
  for (const auto& change : changes) {
    for (bool whileReading : {false, true}) {
      SCOPED_TRACE(std::string(change.what) + (whileReading ? ", while it is read" : ", before it is opened"));
      put("a.jar", bytes);
      const FileStamp before = stamp(path);
      if (!whileReading) change.apply();
      bool applied = !whileReading;
      auto digest = digestListed(
          path, before,
          [&](std::uint64_t done) {
            if (done > 0 && !applied) {
              change.apply();
              applied = true;
            }
            return true;
          },
          disk_);
      ASSERT_TRUE(applied);
      ASSERT_TRUE(digest.ok()) << digest.error().message;
      EXPECT_FALSE(digest->Stable);
    }
  }
}

// The system's folders, on the disk.
class CatalogOnDiskTest : public test_support::ScratchDirTest {
 protected:
  CatalogOnDiskTest() : ScratchDirTest("quorvel-catalog") {}
  void SetUp() override {
    ScratchDirTest::SetUp();
    dir_ = scratch();
    fs::create_directories(dir_ / "pub");
  }
  std::string pub() const { return (dir_ / "pub").string(); }

  fs::path dir_;
};

TEST_F(CatalogOnDiskTest, RefusesAndSkipsWhatIsNotARegularFile) {
  writeFile(dir_ / "pub" / "a.jar", "abc");
  fs::create_symlink(dir_ / "pub" / "a.jar", dir_ / "pub" / "link.jar");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "pub" / "dangling.jar");
  ASSERT_EQ(::mkfifo((dir_ / "pub" / "pipe.jar").c_str(), 0600), 0);
  fs::create_directory(dir_ / "pub" / "dir.jar");
  for (const char* name : {"link.jar", "pipe.jar", "dir.jar", "missing.jar"}) {
    auto opened = systemFolders().openRegular((dir_ / "pub" / name).string());
    EXPECT_FALSE(opened.ok()) << name;
  }
  auto missing = systemFolders().openRegular((dir_ / "pub" / "missing.jar").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "open " + (dir_ / "pub" / "missing.jar").string() + ": No such file or directory");

  // A listing stamps each entry itself, links not followed, and never
  // opens the pipe (which would wait for a writer).
  auto entries = systemFolders().list(pub());
  ASSERT_TRUE(entries.ok());
  std::vector<std::pair<std::string, bool>> seen;
  for (const auto& e : *entries) seen.emplace_back(e.Name, e.Stamp.IsRegular);
  EXPECT_EQ(
      seen,
      (std::vector<std::pair<std::string, bool>>{
          {"a.jar", true}, {"dangling.jar", false}, {"dir.jar", false}, {"link.jar", false}, {"pipe.jar", false}}));
  Catalog catalog(pub(), "", 0);
  auto listing = catalog.list(systemClock().wallNs());
  ASSERT_TRUE(listing.ok());
  ASSERT_EQ(listing->Jobs.size(), 1u);
  EXPECT_EQ(listing->Jobs[0].Path, (dir_ / "pub" / "a.jar").string());
}

// Nanoseconds since the epoch run out in 2262: the system's stamp of a file
// dated later is clamped, not wrapped into the past.
TEST_F(CatalogOnDiskTest, StampsOfTimesBeyond2262AreClamped) {
  const fs::path p = dir_ / "pub" / "far.jar";
  writeFile(p, "abc");
  const struct timespec times[2] = {{10'000'000'000, 0}, {10'000'000'000, 0}};  // the year 2286
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  auto stamp = systemFolders().stampOfPath(p.string());
  ASSERT_TRUE(stamp.ok());
  EXPECT_EQ(stamp->ModifiedNs, (std::numeric_limits<std::int64_t>::max() / kSecond - 1) * kSecond);
}

// The system's own status-change time, which a modification time set back
// does not take along.
TEST_F(CatalogOnDiskTest, StampsCarryTheStatusChangeTime) {
  const fs::path p = dir_ / "pub" / "a.jar";
  writeFile(p, "abc");
  const struct timespec times[2] = {{1'000'000'000, 5}, {1'000'000'000, 5}};  // 2001
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  for (auto stamp :
       {systemFolders().stampOfPath(p.string()), Result<FileStamp>(systemFolders().list(pub())->at(0).Stamp)}) {
    ASSERT_TRUE(stamp.ok());
    EXPECT_EQ(stamp->ModifiedNs, 1'000'000'000 * kSecond + 5);
    EXPECT_EQ(stamp->ChangedNs, std::int64_t{st.st_ctim.tv_sec} * kSecond + st.st_ctim.tv_nsec);
    EXPECT_GT(stamp->ChangedNs, stamp->ModifiedNs);
  }
}

TEST_F(CatalogOnDiskTest, MissingFolderFailsNamingWhichOne) {
  const std::string nowhere = (dir_ / "nowhere").string();
  for (auto [folder, retired, prefix] : {std::tuple{nowhere, std::string(), "无法读取发布文件夹 - "},
                                         std::tuple{pub(), nowhere, "无法读取停用文件夹 - "}}) {
    Catalog catalog(folder, retired, kSettle);
    auto listing = catalog.list(systemClock().wallNs());
    ASSERT_FALSE(listing.ok());
    EXPECT_EQ(listing.error().message, prefix + ("open " + nowhere + ": No such file or directory"));
  }
}

TEST(Utf8, WellFormedOnly) {
  for (std::string_view good : {"", "a.jar", "模组.jar", "\xf0\x9f\x98\x80", "\xc2\x80", "\xf4\x8f\xbf\xbf"}) {
    EXPECT_TRUE(isUtf8(good)) << good;
  }
  for (std::string_view bad : {"\xff", "a\x80", "\xc0\xaf", "\xc1\xbf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xe6\xa8",
                               "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80", "\xe6\xa8\x41"}) {
    EXPECT_FALSE(isUtf8(bad)) << testing::PrintToString(std::string(bad));
  }
}

}  // namespace
}  // namespace quorvel::server
