// The list keeper's loop: its documents, the first complete list, bursts of
// changes, re-signing as the signature ages, folders that fail and come
// back, and a restart with the digest cache and its writes, on the test's
// own folders and clock, whose watch moves the clock
// on instead of sleeping (so minutes of the keeper's time take moments). On
// the disk, with the system's watch: a first list of many files, a change
// followed, and the keeper's defaults.
#include "server/keeper.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "common/digest.h"
#include "common/sha256.h"
#include "server/digest_cache.h"
#include "server/published_documents.h"
#include "server/signing.h"
#include "support/fake_clock.h"
#include "support/scratch_dir.h"
#include "support/virtual_folders.h"
#include "wire/mod_list.h"

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kHour = 3600 * kSecond;
// When the test's clock starts: 2027-01-15, on a whole second.
constexpr std::int64_t kStart = 1'800'000'000 * kSecond;

std::string gunzip(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

std::string digestOf(const std::string& bytes) {
  Sha256 sha;
  sha.update(bytes);
  return digestText(sha.finish());
}

std::vector<std::string> modNames(const ListDocument& doc) {
  std::vector<std::string> names;
  auto list = wire::parseModList(doc.Json);
  if (list.ok()) {
    for (const auto& mod : list->Mods) names.push_back(mod.Name);
  }
  return names;
}

TEST(ListDocument, GzipFormAndTagsBelongToTheDocument) {
  wire::ModList list;
  for (int i = 0; i < 100; ++i)
    list.Mods.push_back(wire::Mod{"mod-" + std::to_string(i) + ".jar", std::string(64, 'a')});
  list.Delete["old.jar"] = std::string(64, 'b');
  ListDocument doc = listDocument(list);
  EXPECT_EQ(doc.State, ListDocument::Ready);
  EXPECT_EQ(doc.Json, wire::modListJson(list));
  ASSERT_FALSE(doc.Gzip.empty());
  EXPECT_LT(doc.Gzip.size(), doc.Json.size());
  EXPECT_EQ(gunzip(doc.Gzip), doc.Json);
  EXPECT_NE(doc.Tag, doc.GzipTag);
  EXPECT_EQ(doc.Tag.front(), '"');
  EXPECT_EQ(doc.Tag.back(), '"');

  list.Mods.pop_back();
  EXPECT_NE(listDocument(list).Tag, doc.Tag);
  // Too small to gain from compression: sent as it is.
  EXPECT_TRUE(listDocument(wire::ModList{}).Gzip.empty());
}

// Folders "/pub" and "/old" in memory, a clock that their watch moves on,
// and what a keeper over them publishes and logs. The disk holds a signing
// key only.
class KeeperTest : public test_support::ScratchDirTest {
 protected:
  KeeperTest() : ScratchDirTest("quorvel-keeper"), clock_(kStart), disk_(clock_) {
    disk_.addFolder("/pub");
    disk_.addFolder("/old");
  }

  Result<SigningKey> makeSigningKey() { return writeNewSigningKey(scratch() + "/key.pem"); }

  // Lets the keeper's time run on by `ns` from the clock's now.
  void runFor(std::int64_t ns) { disk_.letClockRunTo(clock_.wallNs() + ns); }

  std::unique_ptr<ListKeeper> keeper(const std::string& retired, int settleSeconds,
                                     std::shared_ptr<const ListSigning> signing = nullptr, Folders* folders = nullptr,
                                     Metrics* metrics = nullptr, const std::string& digestCache = {}) {
    return std::make_unique<ListKeeper>(
        "/pub", retired, settleSeconds,
        [this](const std::string& line) {
          std::lock_guard lock(notesMutex_);
          notes_.push_back(line);
        },
        published_.sink(), std::move(signing), metrics, folders != nullptr ? *folders : disk_, clock_, digestCache);
  }

  // A file written elsewhere an hour before and moved in now, as the manual
  // advises.
  void moveIn(const std::string& path, const std::string& bytes) {
    disk_.writeFile("/staged", bytes);
    disk_.setModified("/staged", clock_.wallNs() - kHour);
    disk_.move("/staged", path);
  }

  // The digests the cache's file holds, by name in "/pub" and "/old".
  std::map<std::string, std::string> cachedByName() {
    std::map<std::string, std::string> byName;
    auto file = parseDigestCache(disk_.contents(kCache).value_or(""));
    EXPECT_TRUE(file.ok()) << (file.ok() ? "" : file.error().message);
    if (!file.ok()) return byName;
    for (const char* folder : {"/pub", "/old"}) {
      for (const auto& name : disk_.names(folder)) {
        auto stamp = disk_.stampOfPath(std::string(folder) + "/" + name);
        for (const auto& d : file->Digests) {
          if (stamp.ok() && d.Stamp.Inode == stamp->Inode) byName[name] = d.Hash;
        }
      }
    }
    return byName;
  }

  static constexpr const char* kCache = "/state/digests";

  std::vector<std::string> notes() {
    std::lock_guard lock(notesMutex_);
    return notes_;
  }

  test_support::FakeClock clock_;
  test_support::VirtualFolders disk_;
  Published published_;
  std::mutex notesMutex_;
  std::vector<std::string> notes_;
};

TEST_F(KeeperTest, TheFirstListWaitsForNewFilesButNotForOneThatKeepsChanging) {
  disk_.writeFile("/pub/old.jar", "old");
  clock_.advance(kHour);
  const std::int64_t start = clock_.wallNs();
  disk_.writeFile("/pub/new.jar", "new");  // just written: not settled at the start
  disk_.writeFile("/pub/growing.jar", "more ");
  auto keeper = this->keeper("", 3);
  keeper->start();
  // growing.jar grows every half second of the keeper's time.
  for (int step = 1; step <= 5; ++step) {
    disk_.letClockRunTo(start + step * 500 * kMs);
    disk_.awaitWatchWaiting();
    disk_.appendFile("/pub/growing.jar", "more ");
  }
  EXPECT_EQ(published_.count(), 0u) << "published before new.jar had settled";
  // Whole as soon as it is published, a settle time after the start: the
  // new file in it, the changing one left out rather than waited for.
  disk_.letClockRunTo(start + 3 * kSecond);
  auto first = published_.await(isReady);
  ASSERT_TRUE(first);
  EXPECT_EQ(modNames(*first), (std::vector<std::string>{"new.jar", "old.jar"}));
  EXPECT_EQ(clock_.wallNs(), start + 3 * kSecond);

  disk_.letClockRunTo(start + 6 * kSecond);  // a settle time after the last change
  auto grown = published_.await([](const ListDocument& d) { return modNames(d).size() == 3; });
  ASSERT_TRUE(grown);
  auto list = wire::parseModList(grown->Json);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->Mods[0].Name, "growing.jar");
  EXPECT_EQ(list->Mods[0].Hash, digestOf(*disk_.contents("/pub/growing.jar")));
  EXPECT_EQ(disk_.contents("/pub/growing.jar")->size(), 6 * 5u);
  keeper->stop();
  const auto lines = notes();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "所有文件的哈希值已计算完毕，用时 3.0 秒"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "未发布 growing.jar：刚被修改，等待 3 秒内不再变化"), lines.end());
}

// A listing of the published folder counted, the rest handed on.
class CountedListings final : public FoldersWrapper {
 public:
  using FoldersWrapper::FoldersWrapper;
  Result<std::vector<FolderEntry>> list(const std::string& dir) override {
    if (dir == "/pub") listings_.fetch_add(1);
    return FoldersWrapper::list(dir);
  }
  int listings() const { return listings_.load(); }

 private:
  std::atomic<int> listings_{0};
};

TEST_F(KeeperTest, ABurstOfChangesCostsOneListing) {
  CountedListings counted(disk_);
  // Files written now do not settle in the test's time: nothing to digest,
  // so that only the watch decides when the keeper lists.
  auto keeper = this->keeper("", 600, nullptr, &counted);
  keeper->start();
  ASSERT_TRUE(published_.await(isReady));
  disk_.awaitWatchWaiting();
  const int before = counted.listings();
  const std::int64_t t = clock_.wallNs();

  // Changes one after the other: one listing, once the folder has been
  // quiet for kBurstQuietMs.
  for (const char* name : {"a.jar", "b.jar", "c.jar", "d.jar", "e.jar"})
    disk_.writeFile(std::string("/pub/") + name, "x");
  disk_.letClockRunTo(t + (kBurstQuietMs - 1) * kMs);
  disk_.awaitWatchWaiting();
  EXPECT_EQ(counted.listings(), before) << "listed before the folder was quiet";
  disk_.letClockRunTo(t + kBurstQuietMs * kMs);
  disk_.awaitWatchWaiting();
  EXPECT_EQ(counted.listings(), before + 1);

  // Changes that never pause for that long: listed kBurstMaxMs after the
  // first all the same.
  const std::int64_t u = clock_.wallNs();
  const std::int64_t every = (kBurstQuietMs - 10) * kMs;
  for (std::int64_t at = u; at <= u + kBurstMaxMs * kMs; at += every) {
    SCOPED_TRACE((at - u) / kMs);
    EXPECT_EQ(counted.listings(), before + 1) << "listed while the burst went on";
    disk_.writeFile("/pub/f.jar", std::to_string(at));
    disk_.letClockRunTo(at + every);
    disk_.awaitWatchWaiting();
  }
  EXPECT_EQ(counted.listings(), before + 2);
  keeper->stop();
}

TEST_F(KeeperTest, AFileTouchedWithTheSameBytesIsPublishedWithItsNewStamp) {
  // What is served by digest must be the version digested: a new stamp
  // reaches the server even when the list stays the same.
  disk_.writeFile("/pub/a.jar", "same");
  clock_.advance(kHour);
  auto keeper = this->keeper("", 0);
  keeper->start();
  auto first = published_.await(isReady);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Files.size(), 1u);
  disk_.writeFile("/pub/a.jar", "same");
  auto touched = disk_.stampOfPath("/pub/a.jar");
  ASSERT_TRUE(touched.ok());
  ASSERT_NE(*touched, first->Files[0].Stamp);
  runFor(kSecond);
  auto again =
      published_.await([&](const ListDocument& d) { return d.Files.size() == 1 && d.Files[0].Stamp == *touched; });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Json, first->Json);
  EXPECT_EQ(again->Tag, first->Tag);
  keeper->stop();
}

TEST_F(KeeperTest, AnUnchangedListIsSignedAgainWhenTheClockPassesItsAgeOrGoesBack) {
  disk_.writeFile("/pub/a.jar", "a");
  clock_.advance(kHour);
  const std::int64_t start = clock_.wallNs();
  auto key = makeSigningKey();
  ASSERT_TRUE(key.ok()) << key.error().message;
  auto signing = std::make_shared<ListSigning>(listSigning(std::make_shared<const SigningKey>(std::move(*key)), 1));
  signing->ResignAfterSeconds = 600;
  auto keeper = this->keeper("", 0, signing);
  keeper->start();
  auto first = published_.await(isReady);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Issued, start / kSecond) << "the clock moved before the first list";
  EXPECT_EQ(first->Expires, first->Issued + 86400);

  disk_.letClockRunTo(start + (signing->ResignAfterSeconds + 60) * kSecond);
  auto second = published_.await(isReady);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Issued, first->Issued + signing->ResignAfterSeconds) << "signed again too early or too late";
  EXPECT_EQ(second->ListJson, first->ListJson);
  EXPECT_NE(second->Signature, first->Signature);

  // The clock set back an hour before the list was issued: a list issued
  // "later" is signed again at once, by the clock as it now reads.
  disk_.awaitWatchWaiting();
  clock_.setWall(start - kHour);
  disk_.letClockRunTo(start - kHour + kSecond);
  auto third = published_.await(isReady);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Issued, (start - kHour) / kSecond + 1);
  EXPECT_EQ(third->ListJson, first->ListJson);
  keeper->stop();
  const auto lines = notes();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "所有文件的哈希值已计算完毕，用时 0.0 秒");
  EXPECT_EQ(lines[1].rfind("已发布列表：1 个文件", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("已重新签名列表：1 个文件", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("已重新签名列表：1 个文件", 0), 0u) << lines[3];
}

TEST_F(KeeperTest, AFolderThatCannotBeReadIsAFailureUntilItComesBack) {
  struct Case {
    const char* folder;
    const char* failure;
  };
  for (const Case c : {Case{"/pub", "无法读取发布文件夹 - open /pub: No such file or directory"},
                       Case{"/old", "无法读取停用文件夹 - open /old: No such file or directory"}}) {
    SCOPED_TRACE(c.folder);
    disk_.writeFile("/pub/a.jar", "a");
    disk_.writeFile("/old/b.jar", "b");
    clock_.advance(kHour);
    auto keeper = this->keeper("/old", 0);
    keeper->start();
    ASSERT_TRUE(published_.await(isReady));
    disk_.move(c.folder, "/elsewhere");
    runFor(kSecond);
    auto failed = published_.await([](const ListDocument& d) { return d.State == ListDocument::Failed; });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->Failure, c.failure);
    disk_.move("/elsewhere", c.folder);
    disk_.writeFile(std::string(c.folder) + "/new.jar", "new");
    runFor(kSecond);
    auto back = published_.await([](const ListDocument& d) {
      auto list = wire::parseModList(d.Json);
      return d.State == ListDocument::Ready && list.ok() && list->Mods.size() + list->Delete.size() == 3;
    });
    ASSERT_TRUE(back);
    keeper->stop();
    disk_.erase("/pub/a.jar");
    disk_.erase("/old/b.jar");
    disk_.erase(std::string(c.folder) + "/new.jar");
  }
  const auto lines = notes();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "无法读取发布文件夹 - open /pub: No such file or directory"), 1)
      << "a failure that lasts was logged more than once";
}

TEST_F(KeeperTest, AFolderMissingAtTheStartIsAFailureThenTheFirstListWaitsForItsFiles) {
  disk_.erase("/pub");
  auto keeper = this->keeper("", 3);
  keeper->start();
  auto failed = published_.await([](const ListDocument& d) { return d.State == ListDocument::Failed; });
  ASSERT_TRUE(failed);
  const std::int64_t start = clock_.wallNs();
  disk_.addFolder("/pub");
  disk_.writeFile("/pub/a.jar", "a");
  runFor(kSecond);
  // Readable again, but a file found there has not settled: the first list
  // is still to come.
  auto pending = published_.await([](const ListDocument&) { return true; });
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->State, ListDocument::Pending);
  disk_.letClockRunTo(start + 3 * kSecond);
  auto ready = published_.await(isReady);
  ASSERT_TRUE(ready);
  EXPECT_EQ(modNames(*ready), std::vector<std::string>{"a.jar"});
  keeper->stop();
}

// What is opened in the published and retired folders (each open reads a
// file's bytes), and how often the digest cache is renamed into place.
class CountedFiles final : public FoldersWrapper {
 public:
  using FoldersWrapper::FoldersWrapper;
  Result<OpenedFile> openRegular(const std::string& path) override {
    if (path.starts_with("/pub/") || path.starts_with("/old/")) {
      std::lock_guard lock(mutex_);
      opened_.push_back(path);
    }
    return FoldersWrapper::openRegular(path);
  }
  Status renameOver(const std::string& from, const std::string& to) override {
    auto renamed = FoldersWrapper::renameOver(from, to);
    if (to == "/state/digests") {
      std::lock_guard lock(mutex_);
      ++cacheWrites_;
      written_.notify_all();
    }
    return renamed;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  int cacheWrites() {
    std::lock_guard lock(mutex_);
    return cacheWrites_;
  }
  // Waits, with a generous limit, until the cache has been written `n` times.
  void awaitCacheWrites(int n) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(written_.wait_for(lock, std::chrono::seconds(20), [&] { return cacheWrites_ >= n; }))
        << "the cache was written " << cacheWrites_ << " times, not " << n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable written_;
  std::vector<std::string> opened_;
  int cacheWrites_ = 0;
};

// A restart reads only the files whose identity changed while no keeper
// ran, or whose digest was taken within the coarse clock of their last
// change; the rest come from the cache, which the second run leaves
// holding every file as it is.
TEST_F(KeeperTest, ARestartWithTheDigestCacheReadsOnlyTheFilesItCannotVouchFor) {
  disk_.addFolder("/state");
  for (const char* name : {"a.jar", "b.jar", "c.jar", "d.jar", "e.jar"})
    disk_.writeFile(std::string("/pub/") + name, name);
  disk_.writeFile("/old/r.jar", "retired");
  clock_.advance(kHour);
  moveIn("/pub/f.jar", "moved in just now");
  auto first = keeper("/old", 3, nullptr, nullptr, nullptr, kCache);
  first->start();
  ASSERT_TRUE(published_.await(isReady));
  first->stop();
  EXPECT_EQ(cachedByName().size(), 7u);

  // While no keeper runs: c.jar rewritten in place, its size and time kept.
  clock_.advance(600 * kSecond);
  const FileStamp c = *disk_.stampOfPath("/pub/c.jar");
  disk_.writeFile("/pub/c.jar", "C.jar");
  disk_.setModified("/pub/c.jar", c.ModifiedNs);
  ASSERT_TRUE(sameStamp(*disk_.stampOfPath("/pub/c.jar"), c));

  CountedFiles counted(disk_);
  Metrics metrics;
  auto second = keeper("/old", 3, nullptr, &counted, &metrics, kCache);
  second->start();
  auto ready = published_.await(isReady);
  ASSERT_TRUE(ready);
  second->stop();
  auto opened = counted.opened();
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"/pub/c.jar", "/pub/f.jar"}));
  auto list = wire::parseModList(ready->Json);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->Mods.size(), 6u);
  EXPECT_EQ(list->Mods[2].Hash, digestOf("C.jar"));
  EXPECT_EQ(list->Delete.at("r.jar"), digestOf("retired"));
  EXPECT_EQ(metrics.StartDigestsCached.load(), 5);
  EXPECT_EQ(metrics.StartDigestsTaken.load(), 2);
  const auto lines = notes();
  for (const char* line :
       {"已读取摘要缓存 /state/digests：7 个哈希值，其中 1 个取哈希值时文件刚有改动，不可信，重新计算",
        "所有文件的哈希值已计算完毕，用时 0.0 秒，其中 5 个取自摘要缓存，2 个重新计算"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
  EXPECT_EQ(cachedByName().at("c.jar"), digestOf("C.jar"));
}

// A file moved in is digested at once, within the coarse clock of its
// status change: the cache gets it as the next start could not trust it
// until the keeper, once that time is old, has digested it again.
TEST_F(KeeperTest, AFileMovedInIsDigestedAgainForTheCacheOnceItCanBeTrusted) {
  disk_.addFolder("/state");
  moveIn("/pub/a.jar", "a");
  const std::int64_t moved = clock_.wallNs();
  CountedFiles counted(disk_);
  auto keeper = this->keeper("", 3, nullptr, &counted, nullptr, kCache);
  keeper->start();
  ASSERT_TRUE(published_.await(isReady));
  auto racy = [&] {
    auto file = parseDigestCache(disk_.contents(kCache).value_or(""));
    EXPECT_TRUE(file.ok());
    return file.ok() ? trustedDigests(*file, clock_.wallNs()).Racy : 99;
  };
  counted.awaitCacheWrites(1);
  EXPECT_EQ(racy(), 1u);
  disk_.letClockRunTo(moved + 5 * kSecond);
  counted.awaitCacheWrites(2);
  EXPECT_EQ(racy(), 0u);
  EXPECT_EQ(counted.opened(), (std::vector<std::string>{"/pub/a.jar", "/pub/a.jar"}));
  EXPECT_EQ(cachedByName().at("a.jar"), digestOf("a"));
  keeper->stop();
}

TEST_F(KeeperTest, TheDigestCacheIsWrittenAtMostTwiceASecondAndOnceMoreAtTheStop) {
  disk_.addFolder("/state");
  CountedFiles counted(disk_);
  auto keeper = this->keeper("", 3, nullptr, &counted, nullptr, kCache);
  keeper->start();
  ASSERT_TRUE(published_.await(isReady));
  disk_.awaitWatchWaiting();
  EXPECT_EQ(counted.cacheWrites(), 1) << "the first list was not written at once";
  const std::int64_t t = clock_.wallNs();
  // A file moved in every tenth of a second for a second, each published.
  auto publishOne = [&](const std::string& name, std::size_t files, std::int64_t until) {
    moveIn("/pub/" + name, name);
    disk_.letClockRunTo(until);
    ASSERT_TRUE(published_.await([&](const ListDocument& d) { return modNames(d).size() == files; }));
    disk_.awaitWatchWaiting();
  };
  for (int i = 0; i < 10; ++i) publishOne("m" + std::to_string(i) + ".jar", i + 1, t + (i + 1) * 100 * kMs);
  disk_.letClockRunTo(t + 1600 * kMs);
  disk_.awaitWatchWaiting();
  const int writes = counted.cacheWrites() - 1;
  EXPECT_GE(writes, 2);
  EXPECT_LE(writes, 4) << "written more than twice a second";
  EXPECT_EQ(cachedByName().size(), 10u);

  // Two more changes: the second comes within half a second of a write
  // (the first one's, or the one before), and is written at the stop.
  publishOne("last.jar", 11, t + 1700 * kMs);
  publishOne("later.jar", 12, t + 1800 * kMs);
  EXPECT_EQ(cachedByName().count("later.jar"), 0u) << "written again within half a second";
  keeper->stop();
  EXPECT_EQ(cachedByName().size(), 12u) << "the change published last was not written at the stop";
}

// The disk, read and watched by the system's folders.
class KeeperOnDiskTest : public test_support::ScratchDirTest {
 protected:
  KeeperOnDiskTest() : ScratchDirTest("quorvel-keeper") {}
  void SetUp() override {
    ScratchDirTest::SetUp();
    dir_ = scratch();
    fs::create_directories(dir_ / "pub");
    fs::create_directories(dir_ / "old");
  }

  fs::path dir_;
};

TEST_F(KeeperOnDiskTest, PublishesOnceDigestedThenFollowsChanges) {
  for (int i = 0; i < 20; ++i)
    writeFile(dir_ / "pub" / ("m" + std::to_string(i) + ".jar"), std::string(100000 + i, 'q'));
  Published published;
  ListKeeper keeper((dir_ / "pub").string(), (dir_ / "old").string(), 0, {}, published.sink());
  keeper.start();
  auto first = published.await(isReady);
  ASSERT_TRUE(first);
  auto parsed = wire::parseModList(first->Json);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->Mods.size(), 20u) << "the first list has every file";

  fs::rename(dir_ / "pub" / "m0.jar", dir_ / "old" / "m0.jar");
  auto moved = published.await([](const ListDocument& d) {
    auto list = wire::parseModList(d.Json);
    return list.ok() && list->Mods.size() == 19 && list->Delete.count("m0.jar") == 1;
  });
  ASSERT_TRUE(moved);
  keeper.stop();
}

TEST_F(KeeperOnDiskTest, AnEmptyFolderIsPublishedAtOnceAndStopIsSafeTwice) {
  Published published;
  ListKeeper keeper((dir_ / "pub").string(), "", 3, {}, published.sink());
  keeper.start();
  auto doc = published.await(isReady);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Json, R"({"mods":[],"delete":{}})");
  keeper.stop();
  keeper.stop();
}

}  // namespace
}  // namespace quorvel::server
