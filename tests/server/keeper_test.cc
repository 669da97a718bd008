// The list keeper's loop: its documents, the first complete list, bursts of
// changes, re-signing as the signature ages, and folders that fail and come
// back, on the test's own folders and clock, whose watch moves the clock
// on instead of sleeping (so minutes of the keeper's time take moments). On
// the disk, with the system's watch: a first list of many files, a change
// followed, and the keeper's defaults.
#include "server/keeper.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>

#include "common/digest.h"
#include "common/sha256.h"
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
                                     std::shared_ptr<const ListSigning> signing = nullptr, Folders* folders = nullptr) {
    return std::make_unique<ListKeeper>(
        "/pub", retired, settleSeconds,
        [this](const std::string& line) {
          std::lock_guard lock(notesMutex_);
          notes_.push_back(line);
        },
        published_.sink(), std::move(signing), nullptr, folders != nullptr ? *folders : disk_, clock_);
  }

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
