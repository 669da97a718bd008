#include "server/catalog.h"

#include "common/text.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kAbcdDigest = "88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589";

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("quorvel-catalog-" + std::to_string(rd()));
    fs::create_directories(dir_ / "pub");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string pub() const { return (dir_ / "pub").string(); }

  // Writes a file and dates it `age` in the past (negative: in the future).
  fs::path put(const std::string& name, const std::string& bytes, std::chrono::hours age = std::chrono::hours(24)) {
    fs::path p = dir_ / "pub" / name;
    std::ofstream(p, std::ios::binary) << bytes;
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
    return p;
  }

  fs::path dir_;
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
  Catalog catalog(pub(), [&](const std::string& line) { logged.push_back(line); });
  auto mods = catalog.scan();
  ASSERT_TRUE(mods.ok()) << mods.error().message;
  EXPECT_EQ(names(*mods), (std::vector<std::string>{".hidden", "B.jar", "a b.jar", "b.jar", "模组.jar"}));
  EXPECT_EQ((*mods)[1].Hash, kEmptyDigest);
  EXPECT_EQ((*mods)[3].Hash, kAbcDigest);
  EXPECT_EQ((*mods)[4].Hash, kAbcdDigest);
  // The three unpublishable names are logged once, not again at the next scan.
  EXPECT_EQ(logged.size(), 3u);
  ASSERT_TRUE(catalog.scan().ok());
  EXPECT_EQ(logged.size(), 3u);
}

TEST_F(CatalogTest, DigestsOnlyWhatChanged) {
  put("a.jar", "abc");
  put("b.jar", "abc");
  put("c.jar", "abc");
  put("d.jar", "abc");
  Catalog catalog(pub());
  ASSERT_TRUE(catalog.scan().ok());
  EXPECT_EQ(catalog.digestsComputed(), 4u);
  ASSERT_TRUE(catalog.scan().ok());
  EXPECT_EQ(catalog.digestsComputed(), 4u) << "an unchanged folder was digested again";

  put("a.jar", "abcd");                              // new size
  put("b.jar", "abd", std::chrono::hours(48));       // same size, other time
  fs::path replaced = dir_ / "c.new";                // same size and time, other file
  std::ofstream(replaced, std::ios::binary) << "xyz";
  fs::last_write_time(replaced, fs::last_write_time(dir_ / "pub" / "c.jar"));
  fs::rename(replaced, dir_ / "pub" / "c.jar");
  fs::remove(dir_ / "pub" / "d.jar");
  put("e.jar", "");

  auto mods = catalog.scan();
  ASSERT_TRUE(mods.ok()) << mods.error().message;
  EXPECT_EQ(catalog.digestsComputed(), 8u);
  ASSERT_EQ(names(*mods), (std::vector<std::string>{"a.jar", "b.jar", "c.jar", "e.jar"}));
  EXPECT_EQ((*mods)[0].Hash, kAbcdDigest);
  EXPECT_NE((*mods)[1].Hash, kAbcDigest);
  EXPECT_NE((*mods)[2].Hash, kAbcDigest);
  EXPECT_EQ((*mods)[3].Hash, kEmptyDigest);

  // A file put back under a removed name is digested, not taken from before.
  put("d.jar", "abcd");
  mods = catalog.scan();
  ASSERT_TRUE(mods.ok());
  EXPECT_EQ(catalog.digestsComputed(), 9u);
}

TEST_F(CatalogTest, RecentlyWrittenFileIsDigestedAgainAtEachScan) {
  // Its time could still be shared by a write that follows, so its digest is
  // not trusted for later scans.
  put("fresh.jar", "abc", -std::chrono::hours(1));
  Catalog catalog(pub());
  for (int i = 1; i <= 3; ++i) {
    auto mods = catalog.scan();
    ASSERT_TRUE(mods.ok());
    ASSERT_EQ(mods->size(), 1u);
    EXPECT_EQ((*mods)[0].Hash, kAbcDigest);
    EXPECT_EQ(catalog.digestsComputed(), static_cast<std::uint64_t>(i));
  }
}

// Times past 2262 do not fit in nanoseconds since the epoch; such a file is
// still published with its digest.
TEST_F(CatalogTest, FileDatedFarInTheFutureIsListed) {
  fs::path p = put("far.jar", "abc");
  const struct timespec times[2] = {{10'000'000'000, 0}, {10'000'000'000, 0}};  // the year 2286
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  Catalog catalog(pub());
  auto mods = catalog.scan();
  ASSERT_TRUE(mods.ok()) << mods.error().message;
  ASSERT_EQ(names(*mods), std::vector<std::string>{"far.jar"});
  EXPECT_EQ((*mods)[0].Hash, kAbcDigest);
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

TEST_F(CatalogTest, MissingFolderFails) {
  Catalog catalog((dir_ / "nowhere").string());
  auto mods = catalog.scan();
  ASSERT_FALSE(mods.ok());
  EXPECT_EQ(mods.error().message, "open " + (dir_ / "nowhere").string() + ": No such file or directory");
}

TEST_F(CatalogTest, ConcurrentScansShareOneCache) {
  for (int i = 0; i < 20; ++i) put("m" + std::to_string(i) + ".jar", std::string(100000 + i, 'q'));
  Catalog catalog(pub());
  std::vector<std::vector<Mod>> results(8);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&catalog, &result] {
      auto mods = catalog.scan();
      if (mods.ok()) result = *mods;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(catalog.digestsComputed(), 20u);
  for (const auto& result : results) {
    ASSERT_EQ(result.size(), 20u);
    for (std::size_t i = 0; i < result.size(); ++i) {
      EXPECT_EQ(result[i].Name, results[0][i].Name);
      EXPECT_EQ(result[i].Hash, results[0][i].Hash);
    }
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
