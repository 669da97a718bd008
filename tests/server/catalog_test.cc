#include "server/catalog.h"

#include "common/text.h"
#include "support/scratch_dir.h"
#include "sync/mod_list.h"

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

  // Lists, digests what the listing hands out and records it, until a
  // listing hands out nothing; returns that listing. `digests` counts the
  // jobs run.
  Listing settle(Catalog& catalog, std::int64_t nowNs = 0) {
    if (nowNs == 0) nowNs = wallClockNs();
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

std::vector<std::string> names(const std::vector<Mod>& mods) {
  std::vector<std::string> out;
  for (const auto& m : mods) out.push_back(m.Name);
  return out;
}

TEST_F(CatalogTest, ListsRegularFilesWithPlainNamesInByteOrder) {
  put("b.jar", "abc");
  put("B.jar", "");
  put("模组.jar", "abcd");
  put("a b.jar", "abc");
  put(".hidden", "abc");
  fs::create_directory(dir_ / "pub" / "sub.jar");
  put("sub.jar/inner.jar", "abc");
  fs::create_symlink(dir_ / "pub" / "b.jar", dir_ / "pub" / "link.jar");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "pub" / "dangling.jar");
  ASSERT_EQ(::mkfifo((dir_ / "pub" / "pipe.jar").c_str(), 0600), 0);
  put("back\\slash.jar", "abc");
  put("co:lon.jar", "abc");
  put("bad\xff.jar", "abc");

  std::vector<std::string> logged;
  Catalog catalog(pub(), "", [&](const std::string& line) { logged.push_back(line); });
  Listing listing = settle(catalog);
  const auto& mods = listing.List.Mods;
  EXPECT_TRUE(listing.Complete);
  ASSERT_EQ(names(mods), (std::vector<std::string>{".hidden", "B.jar", "a b.jar", "b.jar", "模组.jar"}));
  EXPECT_EQ(mods[1].Hash, kEmptyDigest);
  EXPECT_EQ(mods[3].Hash, kAbcDigest);
  EXPECT_EQ(mods[4].Hash, kAbcdDigest);
  EXPECT_TRUE(listing.List.Delete.empty());
  // The three unpublishable names are logged once, not at every listing.
  EXPECT_EQ(logged.size(), 3u);
  ASSERT_TRUE(catalog.list(wallClockNs()).ok());
  EXPECT_EQ(logged.size(), 3u);
}

TEST_F(CatalogTest, FilesAreLeftOutUntilDigestedAndTheFirstListingIsIncomplete) {
  put("a.jar", "abc");
  put("b.jar", "abcd");
  Catalog catalog(pub(), "");
  auto first = catalog.list(wallClockNs());
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->Complete);
  EXPECT_TRUE(first->List.Mods.empty());
  ASSERT_EQ(first->Jobs.size(), 2u);
  // Jobs out are not handed out again.
  auto again = catalog.list(wallClockNs());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->Jobs.empty());
  EXPECT_FALSE(again->Complete);

  catalog.record(digestJob(first->Jobs[0]));
  auto half = catalog.list(wallClockNs());
  ASSERT_TRUE(half.ok());
  EXPECT_FALSE(half->Complete);
  EXPECT_EQ(names(half->List.Mods), std::vector<std::string>{"a.jar"});

  catalog.record(digestJob(first->Jobs[1]));
  auto whole = catalog.list(wallClockNs());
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
  Catalog catalog(pub(), old());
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

TEST_F(CatalogTest, ListedFilesTellWhereEachLiesAndWhichStampWasDigested) {
  auto published = put("a.jar", "abc");
  fs::path retired = dir_ / "old" / "a.jar";
  std::ofstream(retired, std::ios::binary) << "abcd";
  fs::last_write_time(retired, fs::file_time_type::clock::now() - std::chrono::hours(24));
  Catalog catalog(pub(), old());
  Listing listing = settle(catalog);
  auto stamp = [](const fs::path& p) {
    auto s = stampOfPath(p.string());
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : FileStamp{};
  };
  EXPECT_EQ(listing.Files, (std::vector<ListedFile>{{"a.jar", kAbcDigest, published.string(), stamp(published), false, true},
                                                    {"a.jar", kAbcdDigest, retired.string(), stamp(retired), true, true}}));

  // The same bytes at another time: the same list, another stamp.
  fs::last_write_time(published, fs::file_time_type::clock::now() - std::chrono::hours(48));
  Listing touched = settle(catalog);
  EXPECT_EQ(sync::modListJson(touched.List), sync::modListJson(listing.List));
  ASSERT_EQ(touched.Files.size(), 2u);
  EXPECT_EQ(touched.Files[0].Stamp, stamp(published));
  EXPECT_NE(touched.Files[0].Stamp, listing.Files[0].Stamp);
}

TEST_F(CatalogTest, RecentlyWrittenFileIsDigestedOnceMoreWhenItsTimeIsOld) {
  // Its time could still be shared by a write that follows, so its digest
  // is published but taken again once the time is old enough to tell.
  auto path = put("fresh.jar", "abc", std::chrono::hours(0));
  auto stamp = stampOfPath(path.string());
  ASSERT_TRUE(stamp.ok());
  const std::int64_t written = stamp->ModifiedNs;
  Catalog catalog(pub(), "");
  auto first = catalog.list(written);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->Jobs.size(), 1u);
  catalog.record(DigestOutcome{first->Jobs[0], digestListed(first->Jobs[0].Path, first->Jobs[0].Stamp), written});

  // Listed, and not digested in a loop while the time is recent.
  for (std::int64_t at : {written, written + kSecond}) {
    auto listing = catalog.list(at);
    ASSERT_TRUE(listing.ok());
    EXPECT_TRUE(listing->Jobs.empty());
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
}

TEST_F(CatalogTest, FailedAndChangingDigestsAreLeftOutAndTriedAgain) {
  put("a.jar", "abc");
  put("b.jar", "abcd");
  std::vector<std::string> logged;
  Catalog catalog(pub(), "", [&](const std::string& line) { logged.push_back(line); });
  const std::int64_t now = wallClockNs();
  auto first = catalog.list(now);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->Jobs.size(), 2u);
  std::atomic<bool> cancelled{true};
  catalog.record(digestJob(first->Jobs[0], &cancelled));  // a.jar fails
  Digest changing;                                        // b.jar changed while read
  catalog.record(DigestOutcome{first->Jobs[1], changing, now});
  EXPECT_EQ(logged.size(), 2u);

  auto soon = catalog.list(now + kSecond);
  ASSERT_TRUE(soon.ok());
  EXPECT_TRUE(soon->Complete) << "every file was tried once";
  EXPECT_TRUE(soon->List.Mods.empty());
  EXPECT_TRUE(soon->Jobs.empty()) << "tried again before the retry time";

  auto later = catalog.list(now + kRetryFailedNs + kSecond);
  ASSERT_TRUE(later.ok());
  ASSERT_EQ(later->Jobs.size(), 2u);
  catalog.record(digestJob(later->Jobs[0], &cancelled));  // the same failure is not logged again
  catalog.record(digestJob(later->Jobs[1]));
  EXPECT_EQ(logged.size(), 2u);
  auto listing = catalog.list(now + kRetryFailedNs + kSecond);
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ(names(listing->List.Mods), std::vector<std::string>{"b.jar"});
}

// Times past 2262 do not fit in nanoseconds since the epoch; such a file is
// still published with its digest.
TEST_F(CatalogTest, FileDatedFarInTheFutureIsListed) {
  fs::path p = put("far.jar", "abc");
  const struct timespec times[2] = {{10'000'000'000, 0}, {10'000'000'000, 0}};  // the year 2286
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  Catalog catalog(pub(), "");
  Listing listing = settle(catalog);
  ASSERT_EQ(names(listing.List.Mods), std::vector<std::string>{"far.jar"});
  EXPECT_EQ(listing.List.Mods[0].Hash, kAbcDigest);
}

TEST_F(CatalogTest, DigestOfAFileChangedSinceListingIsNotStable) {
  auto path = put("a.jar", "abc").string();
  auto listed = stampOfPath(path);
  ASSERT_TRUE(listed.ok());

  auto same = digestListed(path, *listed);
  ASSERT_TRUE(same.ok()) << same.error().message;
  EXPECT_TRUE(same->Stable);
  EXPECT_EQ(same->Hash, kAbcDigest);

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
      {"replaced by rename, same size and time",
       [&] {
         auto t = fs::last_write_time(path);
         std::ofstream(dir_ / "new", std::ios::binary) << "xyz";
         fs::last_write_time(dir_ / "new", t);
         fs::rename(dir_ / "new", path);
       }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    put("a.jar", "abc");
    auto before = stampOfPath(path);
    ASSERT_TRUE(before.ok());
    change.apply();
    auto digest = digestListed(path, *before);
    ASSERT_TRUE(digest.ok()) << digest.error().message;
    EXPECT_FALSE(digest->Stable);
  }
}

TEST_F(CatalogTest, RefusesWhatIsNotARegularFile) {
  put("a.jar", "abc");
  fs::create_symlink(dir_ / "pub" / "a.jar", dir_ / "pub" / "link.jar");
  ASSERT_EQ(::mkfifo((dir_ / "pub" / "pipe.jar").c_str(), 0600), 0);
  fs::create_directory(dir_ / "pub" / "dir.jar");
  for (const char* name : {"link.jar", "pipe.jar", "dir.jar", "missing.jar"}) {
    auto opened = openRegularFile((dir_ / "pub" / name).string());
    EXPECT_FALSE(opened.ok()) << name;
  }
  auto missing = openRegularFile((dir_ / "pub" / "missing.jar").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "open " + (dir_ / "pub" / "missing.jar").string() + ": No such file or directory");
}

TEST_F(CatalogTest, MissingFolderFailsNamingWhichOne) {
  const std::string nowhere = (dir_ / "nowhere").string();
  for (auto [folder, retired, prefix] : {std::tuple{nowhere, std::string(), "无法读取发布文件夹 - "},
                                         std::tuple{pub(), nowhere, "无法读取停用文件夹 - "}}) {
    Catalog catalog(folder, retired);
    auto listing = catalog.list(wallClockNs());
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
