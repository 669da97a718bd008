#include "server/catalog.h"

#include "common/digest.h"
#include "common/sha256.h"
#include "common/text.h"
#include "server/zip_fixture.h"
#include "support/scratch_dir.h"
#include "wire/mod_list.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kAbcdDigest = "88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589";
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kSettle = 3 * kSecond;

class CatalogTest : public test_support::ScratchDirTest {
 protected:
  CatalogTest() : ScratchDirTest("quorvel-catalog") {}
  void SetUp() override {
    ScratchDirTest::SetUp();
    dir_ = scratch();
    fs::create_directories(dir_ / "pub");
    fs::create_directories(dir_ / "old");
  }

  std::string pub() const { return (dir_ / "pub").string(); }
  std::string old() const { return (dir_ / "old").string(); }

  // Writes a file and dates it `age` in the past (negative: in the future).
  fs::path put(const std::string& name, const std::string& bytes, std::chrono::hours age = std::chrono::hours(24)) {
    fs::path p = dir_ / "pub" / name;
    std::ofstream(p, std::ios::binary) << bytes;
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
    return p;
  }

  // Writes a file in `folder` ("pub" or "old") modified at `modifiedNs`
  // since the epoch; returns its stamp.
  FileStamp putAt(const std::string& name, const std::string& bytes, std::int64_t modifiedNs,
                  const char* folder = "pub") {
    fs::path p = dir_ / folder / name;
    std::ofstream(p, std::ios::binary) << bytes;
    const struct timespec t = {static_cast<time_t>(modifiedNs / kSecond), static_cast<long>(modifiedNs % kSecond)};
    const struct timespec times[2] = {t, t};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    auto stamp = systemFolders().stampOfPath(p.string());
    EXPECT_TRUE(stamp.ok());
    return stamp.ok() ? *stamp : FileStamp{};
  }

  // Lists, digests what the listing hands out and records it, until a
  // listing hands out nothing; returns that listing. `digests` counts the
  // jobs run.
  Listing settle(Catalog& catalog, std::int64_t nowNs = 0) {
    if (nowNs == 0) nowNs = systemClock().wallNs();
    for (int round = 0; round < 10; ++round) {
      auto listing = catalog.list(nowNs);
      EXPECT_TRUE(listing.ok()) << listing.error().message;
      if (!listing.ok()) return {};
      if (listing->Jobs.empty()) return *listing;
      for (const auto& job : listing->Jobs) {
        ++digests;
        catalog.record(digestJob(job));
      }
    }
    ADD_FAILURE() << "listings never settled";
    return {};
  }

  fs::path dir_;
  int digests = 0;
};

std::vector<std::string> names(const std::vector<wire::Mod>& mods) {
  std::vector<std::string> out;
  for (const auto& m : mods) out.push_back(m.Name);
  return out;
}

TEST_F(CatalogTest, ListsRegularFilesWithPublishableNamesInByteOrder) {
  put("b.jar", "abc");
  put("B.jar", "");
  put("模组.jar", "abcd");
  put("a b.jar", "abc");
  put(".hidden", "abc");
  put("x.jar.filepart", "ab");
  put("nul.jar", "abc");
  fs::create_directory(dir_ / "pub" / "sub.jar");
  put("sub.jar/inner.jar", "abc");
  fs::create_symlink(dir_ / "pub" / "b.jar", dir_ / "pub" / "link.jar");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "pub" / "dangling.jar");
  ASSERT_EQ(::mkfifo((dir_ / "pub" / "pipe.jar").c_str(), 0600), 0);
  put("back\\slash.jar", "abc");
  put("forged:\nline.jar", "abc");  // a line of its own in the log, unless escaped
  put("bad\xff.jar", "abc");
  putAt("y.jar~", "abc", systemClock().wallNs() - 3600 * kSecond, "old");
  putAt("gone.jar", "abc", systemClock().wallNs() - 3600 * kSecond, "old");

  std::vector<std::string> logged;
  Catalog catalog(pub(), old(), kSettle, [&](const std::string& line) { logged.push_back(line); });
  Listing listing = settle(catalog);
  const auto& mods = listing.List.Mods;
  EXPECT_TRUE(listing.Complete);
  ASSERT_EQ(names(mods), (std::vector<std::string>{"B.jar", "a b.jar", "b.jar", "模组.jar"}));
  EXPECT_EQ(mods[0].Hash, kEmptyDigest);
  EXPECT_EQ(mods[2].Hash, kAbcDigest);
  EXPECT_EQ(mods[3].Hash, kAbcdDigest);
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
  ASSERT_TRUE(catalog.list(systemClock().wallNs()).ok());
  EXPECT_EQ(logged.size(), 7u);
}

TEST_F(CatalogTest, FilesAreLeftOutUntilDigestedAndTheFirstListingIsIncomplete) {
  put("a.jar", "abc");
  put("b.jar", "abcd");
  Catalog catalog(pub(), "", kSettle);
  auto first = catalog.list(systemClock().wallNs());
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->Complete);
  EXPECT_TRUE(first->List.Mods.empty());
  ASSERT_EQ(first->Jobs.size(), 2u);
  // Jobs out are not handed out again.
  auto again = catalog.list(systemClock().wallNs());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->Jobs.empty());
  EXPECT_FALSE(again->Complete);

  catalog.record(digestJob(first->Jobs[0]));
  auto half = catalog.list(systemClock().wallNs());
  ASSERT_TRUE(half.ok());
  EXPECT_FALSE(half->Complete);
  EXPECT_EQ(names(half->List.Mods), std::vector<std::string>{"a.jar"});

  catalog.record(digestJob(first->Jobs[1]));
  auto whole = catalog.list(systemClock().wallNs());
  ASSERT_TRUE(whole.ok());
  EXPECT_TRUE(whole->Complete);
  EXPECT_EQ(names(whole->List.Mods), (std::vector<std::string>{"a.jar", "b.jar"}));
}

TEST_F(CatalogTest, DigestsOnlyWhatChanged) {
  put("a.jar", "abc");
  put("b.jar", "abc");
  put("c.jar", "abc");
  put("d.jar", "abc");
  put("e.jar", "abc");
  put("f.jar", "abc");
  // No settle time: each change below sets the time back, which would
  // otherwise make the file wait a settle time.
  Catalog catalog(pub(), old(), 0);
  settle(catalog);
  EXPECT_EQ(digests, 6);
  settle(catalog);
  EXPECT_EQ(digests, 6) << "an unchanged folder was digested again";

  put("a.jar", "abcd");                              // new size
  put("b.jar", "abd", std::chrono::hours(48));       // same size, other time
  fs::path replaced = dir_ / "c.new";                // same size and time, other file
  std::ofstream(replaced, std::ios::binary) << "xyz";
  fs::last_write_time(replaced, fs::last_write_time(dir_ / "pub" / "c.jar"));
  fs::rename(replaced, dir_ / "pub" / "c.jar");
  fs::remove(dir_ / "pub" / "d.jar");
  fs::rename(dir_ / "pub" / "e.jar", dir_ / "pub" / "e2.jar");  // renamed: same file
  fs::rename(dir_ / "pub" / "f.jar", dir_ / "old" / "f.jar");   // retired: same file
  put("g.jar", "");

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
  settle(catalog);
  EXPECT_EQ(digests, 11);
}

TEST_F(CatalogTest, FilesAreDigestedAndListedOnlyOnceSettled) {
  // A clock of the test's own: listings are told the time, and digests the
  // time they started.
  const std::int64_t t0 = systemClock().wallNs() - 3600 * kSecond;
  std::vector<std::string> logged;
  Catalog catalog(pub(), "", kSettle, [&](const std::string& line) { logged.push_back(line); });
  auto listAt = [&](std::int64_t at) {
    auto listing = catalog.list(at);
    EXPECT_TRUE(listing.ok());
    return listing.ok() ? *listing : Listing{};
  };
  auto digestAt = [&](const Listing& listing, std::int64_t at) {
    for (const auto& job : listing.Jobs) catalog.record(DigestOutcome{job, digestListed(job.Path, job.Stamp), at});
  };

  putAt("moved.jar", "abc", t0 - 3600 * kSecond);  // moved in with its old time
  putAt("written.jar", "abc", t0);                 // written just now
  putAt("ahead.jar", "abcd", t0 + 86400 * kSecond);  // dated a day ahead
  auto first = listAt(t0);
  ASSERT_EQ(first.Jobs.size(), 1u) << "only the file moved in is settled";
  EXPECT_EQ(first.Jobs[0].Path, (dir_ / "pub" / "moved.jar").string());
  EXPECT_EQ(first.LeftOut, 2u);
  EXPECT_EQ(first.WakeAtNs, t0 + kSettle);
  EXPECT_EQ(logged, (std::vector<std::string>{"未发布 ahead.jar：刚被修改，等待 3 秒内不再变化",
                                              "未发布 written.jar：刚被修改，等待 3 秒内不再变化"}));
  digestAt(first, t0);

  auto before = listAt(t0 + kSettle - 1);
  EXPECT_EQ(names(before.List.Mods), std::vector<std::string>{"moved.jar"});
  EXPECT_TRUE(before.Jobs.empty()) << "digested before it settled";

  // Settled: both the written file and the one whose time cannot tell
  // (it has stayed as it is since the first listing).
  auto settled = listAt(t0 + kSettle);
  EXPECT_EQ(settled.Jobs.size(), 2u);
  EXPECT_EQ(settled.LeftOut, 0u);
  digestAt(settled, t0 + kSettle);
  auto all = listAt(t0 + kSettle);
  EXPECT_EQ(names(all.List.Mods), (std::vector<std::string>{"ahead.jar", "moved.jar", "written.jar"}));
  EXPECT_TRUE(all.Jobs.empty());
  EXPECT_EQ(all.WakeAtNs, 0);

  // Changed in place: left out again until it settles once more, counted
  // from its new time.
  putAt("written.jar", "abcd", t0 + 4 * kSecond);
  auto changed = listAt(t0 + 5 * kSecond);
  EXPECT_EQ(names(changed.List.Mods), (std::vector<std::string>{"ahead.jar", "moved.jar"}));
  EXPECT_TRUE(changed.Jobs.empty());
  EXPECT_EQ(changed.WakeAtNs, t0 + 4 * kSecond + kSettle);
  EXPECT_EQ(logged.back(), "未发布 written.jar：刚被修改，等待 3 秒内不再变化");
  EXPECT_EQ(listAt(t0 + 4 * kSecond + kSettle).Jobs.size(), 1u);

  // Changed with its time set back, as "cp -p" leaves a file: the time does
  // not tell when it changed, so the settle time runs from this listing.
  putAt("moved.jar", "abcde", t0 - 7200 * kSecond);
  auto setBack = listAt(t0 + 10 * kSecond);
  EXPECT_TRUE(setBack.Jobs.empty());
  EXPECT_EQ(setBack.WakeAtNs, t0 + 10 * kSecond + kSettle);
  EXPECT_EQ(listAt(t0 + 10 * kSecond + kSettle).Jobs.size(), 1u);
}

TEST_F(CatalogTest, FirstListingWaitsForFilesThatMaySettleWithinASettleTime) {
  const std::int64_t t0 = systemClock().wallNs() - 3600 * kSecond;
  Catalog catalog(pub(), "", kSettle);
  putAt("old.jar", "abc", t0 - 3600 * kSecond);
  putAt("quiet.jar", "abc", t0 - kSecond);  // settles at t0 + 2 s
  putAt("busy.jar", "a", t0);               // keeps changing

  auto first = catalog.list(t0);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->Complete);
  ASSERT_EQ(first->Jobs.size(), 1u);
  catalog.record(DigestOutcome{first->Jobs[0], digestListed(first->Jobs[0].Path, first->Jobs[0].Stamp), t0});
  EXPECT_EQ(first->WakeAtNs, t0 + 2 * kSecond);

  putAt("busy.jar", "ab", t0 + kSecond);
  auto quietSettled = catalog.list(t0 + 2 * kSecond);
  ASSERT_TRUE(quietSettled.ok());
  EXPECT_FALSE(quietSettled->Complete) << "complete before the file that settled was digested";
  ASSERT_EQ(quietSettled->Jobs.size(), 1u);
  catalog.record(DigestOutcome{quietSettled->Jobs[0],
                               digestListed(quietSettled->Jobs[0].Path, quietSettled->Jobs[0].Stamp), t0 + 2 * kSecond});
  auto waitingForBusy = catalog.list(t0 + 2 * kSecond);
  ASSERT_TRUE(waitingForBusy.ok());
  EXPECT_FALSE(waitingForBusy->Complete) << "busy.jar may still settle within a settle time of being found";
  EXPECT_EQ(waitingForBusy->WakeAtNs, t0 + kSettle);

  putAt("busy.jar", "abc", t0 + 2 * kSecond + kSecond / 2);
  auto through = catalog.list(t0 + kSettle);
  ASSERT_TRUE(through.ok());
  EXPECT_TRUE(through->Complete) << "busy.jar kept changing through a whole settle time";
  EXPECT_EQ(names(through->List.Mods), (std::vector<std::string>{"old.jar", "quiet.jar"}));
  EXPECT_EQ(through->WakeAtNs, t0 + 2 * kSecond + kSecond / 2 + kSettle) << "when busy.jar settles";
}

TEST_F(CatalogTest, ListedFilesTellWhereEachLiesAndWhichStampWasDigested) {
  auto published = put("a.jar", "abc");
  fs::path retired = dir_ / "old" / "a.jar";
  std::ofstream(retired, std::ios::binary) << "abcd";
  fs::last_write_time(retired, fs::file_time_type::clock::now() - std::chrono::hours(24));
  Catalog catalog(pub(), old(), 0);
  Listing listing = settle(catalog);
  auto stamp = [](const fs::path& p) {
    auto s = systemFolders().stampOfPath(p.string());
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : FileStamp{};
  };
  EXPECT_EQ(listing.Files, (std::vector<ListedFile>{{"a.jar", kAbcDigest, published.string(), stamp(published), false, true},
                                                    {"a.jar", kAbcdDigest, retired.string(), stamp(retired), true, true}}));

  // The same bytes at another time: the same list, another stamp.
  fs::last_write_time(published, fs::file_time_type::clock::now() - std::chrono::hours(48));
  Listing touched = settle(catalog);
  EXPECT_EQ(wire::modListJson(touched.List), wire::modListJson(listing.List));
  ASSERT_EQ(touched.Files.size(), 2u);
  EXPECT_EQ(touched.Files[0].Stamp, stamp(published));
  EXPECT_NE(touched.Files[0].Stamp, listing.Files[0].Stamp);
}

TEST_F(CatalogTest, WithoutASettleTimeARecentDigestIsTakenAgainOnceItsTimeIsOld) {
  // Its time could still be shared by a write that follows, so its digest
  // is published but taken again once the time is old enough to tell.
  auto path = put("fresh.jar", "abc", std::chrono::hours(0));
  auto stamp = systemFolders().stampOfPath(path.string());
  ASSERT_TRUE(stamp.ok());
  const std::int64_t written = stamp->ModifiedNs;
  Catalog catalog(pub(), "", 0);
  auto first = catalog.list(written);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->Jobs.size(), 1u);
  catalog.record(DigestOutcome{first->Jobs[0], digestListed(first->Jobs[0].Path, first->Jobs[0].Stamp), written});

  // Listed, and not digested in a loop while the time is recent.
  for (std::int64_t at : {written, written + kSecond}) {
    auto listing = catalog.list(at);
    ASSERT_TRUE(listing.ok());
    EXPECT_TRUE(listing->Jobs.empty());
    EXPECT_EQ(listing->WakeAtNs, written + kCoarseClockNs + 1);
    ASSERT_EQ(listing->List.Mods.size(), 1u);
    EXPECT_EQ(listing->List.Mods[0].Hash, kAbcDigest);
    ASSERT_EQ(listing->Files.size(), 1u);
    EXPECT_FALSE(listing->Files[0].Settled);
  }
  auto later = catalog.list(written + 3 * kSecond);
  ASSERT_TRUE(later.ok());
  ASSERT_EQ(later->Jobs.size(), 1u);
  EXPECT_EQ(later->List.Mods.size(), 1u);
  catalog.record(DigestOutcome{later->Jobs[0], digestListed(later->Jobs[0].Path, later->Jobs[0].Stamp),
                               written + 3 * kSecond});
  auto settled = catalog.list(written + 10 * kSecond);
  ASSERT_TRUE(settled.ok());
  EXPECT_TRUE(settled->Jobs.empty());
  ASSERT_EQ(settled->Files.size(), 1u);
  EXPECT_TRUE(settled->Files[0].Settled);
  EXPECT_EQ(settled->WakeAtNs, 0);
}

TEST_F(CatalogTest, ArchivesAreListedOnlyWhole) {
  const std::int64_t old = systemClock().wallNs() - 3600 * kSecond;
  const std::string whole = test_zip::makeZip({{"a.class", std::string(5000, 'a')}}, "comment").Bytes;
  putAt("whole.jar", whole, old);
  putAt("cut.jar", whole.substr(0, whole.size() / 2), old);
  putAt("cut.zip", whole.substr(0, whole.size() - 1), old);
  putAt("notes.jar", "not an archive", old);
  putAt("empty.jar", "", old);
  putAt("retired-cut.jar", whole.substr(0, 100), old, "old");
  std::vector<std::string> logged;
  Catalog catalog(pub(), this->old(), kSettle, [&](const std::string& line) { logged.push_back(line); });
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
  putAt("cut.jar", whole, old + kSecond);
  const std::int64_t now = systemClock().wallNs();
  ASSERT_TRUE(catalog.list(now).ok());
  listing = settle(catalog, now + kSettle);
  EXPECT_EQ(names(listing.List.Mods), (std::vector<std::string>{"cut.jar", "empty.jar", "notes.jar", "whole.jar"}));
  EXPECT_EQ(listing.List.Mods[0].Hash, listing.List.Mods[3].Hash);
}

TEST_F(CatalogTest, FailedAndChangingDigestsAreLeftOutAndTriedAgain) {
  put("a.jar", "abc");
  put("b.jar", "abcd");
  std::vector<std::string> logged;
  Catalog catalog(pub(), "", kSettle, [&](const std::string& line) { logged.push_back(line); });
  const std::int64_t now = systemClock().wallNs();
  auto first = catalog.list(now);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->Jobs.size(), 2u);
  const KeepReading cancelled = [](std::uint64_t) { return false; };
  catalog.record(digestJob(first->Jobs[0], cancelled));  // a.jar fails
  Digest changing;                                       // b.jar changed while read
  catalog.record(DigestOutcome{first->Jobs[1], changing, now});

  auto soon = catalog.list(now + kSecond);
  ASSERT_TRUE(soon.ok());
  EXPECT_TRUE(soon->Complete) << "every file was tried once";
  EXPECT_TRUE(soon->List.Mods.empty());
  EXPECT_TRUE(soon->Jobs.empty()) << "tried again before the retry time";
  EXPECT_EQ(soon->WakeAtNs, now + kRetryFailedNs);
  EXPECT_EQ(soon->LeftOut, 2u);
  const std::string path = (dir_ / "pub" / "a.jar").string();
  EXPECT_EQ(logged, (std::vector<std::string>{"未发布 a.jar：无法计算哈希值 - digest of " + path + " cancelled",
                                              "未发布 b.jar：读取时文件发生了变化，稍后再试"}));

  auto later = catalog.list(now + kRetryFailedNs + kSecond);
  ASSERT_TRUE(later.ok());
  ASSERT_EQ(later->Jobs.size(), 2u);
  catalog.record(digestJob(later->Jobs[0], cancelled));  // the same failure is not logged again
  catalog.record(digestJob(later->Jobs[1]));
  auto listing = catalog.list(now + kRetryFailedNs + kSecond);
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ(names(listing->List.Mods), std::vector<std::string>{"b.jar"});
  EXPECT_EQ(logged.size(), 2u);
}

// Times past 2262 do not fit in nanoseconds since the epoch; such a file is
// still published with its digest.
TEST_F(CatalogTest, FileDatedFarInTheFutureIsListed) {
  fs::path p = put("far.jar", "abc");
  const struct timespec times[2] = {{10'000'000'000, 0}, {10'000'000'000, 0}};  // the year 2286
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  Catalog catalog(pub(), "", kSettle);
  const std::int64_t now = systemClock().wallNs();
  ASSERT_TRUE(catalog.list(now).ok());
  Listing listing = settle(catalog, now + kSettle);
  ASSERT_EQ(names(listing.List.Mods), std::vector<std::string>{"far.jar"});
  EXPECT_EQ(listing.List.Mods[0].Hash, kAbcDigest);
}

TEST_F(CatalogTest, DigestOfAFileChangedSinceListingIsNotStable) {
  // Two chunks and a little, so that a change can come while it is read.
  const std::string bytes(kDigestChunkSize + 3, 'q');
  auto path = put("a.jar", bytes).string();
  auto listed = systemFolders().stampOfPath(path);
  ASSERT_TRUE(listed.ok());

  auto same = digestListed(path, *listed);
  ASSERT_TRUE(same.ok()) << same.error().message;
  EXPECT_TRUE(same->Stable);
  Sha256 sha;
  sha.update(bytes);
  EXPECT_EQ(same->Hash, digestText(sha.finish()));

  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"appended", [&] { std::ofstream(path, std::ios::binary | std::ios::app) << "d"; }},
      {"rewritten in place, same size",
       [&] {
         auto t = fs::last_write_time(path);
         std::ofstream(path, std::ios::binary | std::ios::in) << "x";
         fs::last_write_time(path, t + std::chrono::seconds(1));
       }},
      // Only the path, looked at after reading, tells this one: the file
      // opened stays the old one to the end.
      {"replaced by rename, same size and time",
       [&] {
         auto t = fs::last_write_time(path);
         std::ofstream(dir_ / "new", std::ios::binary) << std::string(bytes.size(), 'r');
         fs::last_write_time(dir_ / "new", t);
         fs::rename(dir_ / "new", path);
       }},
  };
  for (const auto& change : changes) {
    for (bool whileReading : {false, true}) {
      SCOPED_TRACE(std::string(change.what) + (whileReading ? ", while it is read" : ", before it is opened"));
      put("a.jar", bytes);
      auto before = systemFolders().stampOfPath(path);
      ASSERT_TRUE(before.ok());
      if (!whileReading) change.apply();
      bool applied = !whileReading;
      auto digest = digestListed(path, *before, [&](std::uint64_t done) {
        if (done > 0 && !applied) {
          change.apply();
          applied = true;
        }
        return true;
      });
      ASSERT_TRUE(applied);
      ASSERT_TRUE(digest.ok()) << digest.error().message;
      EXPECT_FALSE(digest->Stable);
    }
  }
}

TEST_F(CatalogTest, RefusesWhatIsNotARegularFile) {
  put("a.jar", "abc");
  fs::create_symlink(dir_ / "pub" / "a.jar", dir_ / "pub" / "link.jar");
  ASSERT_EQ(::mkfifo((dir_ / "pub" / "pipe.jar").c_str(), 0600), 0);
  fs::create_directory(dir_ / "pub" / "dir.jar");
  for (const char* name : {"link.jar", "pipe.jar", "dir.jar", "missing.jar"}) {
    auto opened = systemFolders().openRegular((dir_ / "pub" / name).string());
    EXPECT_FALSE(opened.ok()) << name;
  }
  auto missing = systemFolders().openRegular((dir_ / "pub" / "missing.jar").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "open " + (dir_ / "pub" / "missing.jar").string() + ": No such file or directory");
}

TEST_F(CatalogTest, MissingFolderFailsNamingWhichOne) {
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
  for (std::string_view bad : {"\xff", "a\x80", "\xc0\xaf", "\xc1\xbf", "\xe0\x80\xaf", "\xed\xa0\x80",
                               "\xe6\xa8", "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80", "\xe6\xa8\x41"}) {
    EXPECT_FALSE(isUtf8(bad)) << testing::PrintToString(std::string(bad));
  }
}

}  // namespace
}  // namespace quorvel::server
