#include "server/keeper.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "server/published_documents.h"
#include "server/signing.h"
#include "support/fake_clock.h"
#include "support/scratch_dir.h"
#include "wire/mod_list.h"

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;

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

TEST(ListDocument, GzipFormAndTagsBelongToTheDocument) {
  wire::ModList list;
  for (int i = 0; i < 100; ++i) list.Mods.push_back(wire::Mod{"mod-" + std::to_string(i) + ".jar", std::string(64, 'a')});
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

class KeeperTest : public test_support::ScratchDirTest {
 protected:
  KeeperTest() : ScratchDirTest("quorvel-keeper") {}
  void SetUp() override {
    ScratchDirTest::SetUp();
    dir_ = scratch();
    fs::create_directories(dir_ / "pub");
    fs::create_directories(dir_ / "old");
  }

  static void put(const fs::path& path, const std::string& bytes) { writeFile(path, bytes); }

  fs::path dir_;
};

TEST_F(KeeperTest, PublishesOnceDigestedThenFollowsChanges) {
  for (int i = 0; i < 20; ++i) put(dir_ / "pub" / ("m" + std::to_string(i) + ".jar"), std::string(100000 + i, 'q'));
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

  // A folder that goes away is a failure until it comes back.
  fs::rename(dir_ / "pub", dir_ / "elsewhere");
  auto failed = published.await([](const ListDocument& d) { return d.State == ListDocument::Failed; });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Failure.rfind("无法读取发布文件夹 - ", 0), 0u) << failed->Failure;
  fs::rename(dir_ / "elsewhere", dir_ / "pub");
  put(dir_ / "pub" / "new.jar", "new");
  auto back = published.await([](const ListDocument& d) {
    auto list = wire::parseModList(d.Json);
    return d.State == ListDocument::Ready && list.ok() && list->Mods.size() == 20;
  });
  ASSERT_TRUE(back);
  keeper.stop();
}

TEST_F(KeeperTest, AFileTouchedWithTheSameBytesIsPublishedWithItsNewStamp) {
  // What is served by digest must be the version digested: a new stamp
  // reaches the server even when the list stays the same.
  fs::path path = dir_ / "pub" / "a.jar";
  put(path, "same");
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24));
  Published published;
  ListKeeper keeper((dir_ / "pub").string(), "", 0, {}, published.sink());
  keeper.start();
  auto first = published.await(isReady);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Files.size(), 1u);
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(48));
  auto touched = systemFolders().stampOfPath(path.string());
  ASSERT_TRUE(touched.ok());
  auto again = published.await([&](const ListDocument& d) { return d.Files.size() == 1 && d.Files[0].Stamp == *touched; });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Json, first->Json);
  EXPECT_EQ(again->Tag, first->Tag);
  keeper.stop();
}

// A folder watch that reports no change and, instead of sleeping, moves the
// test's clock on by each wait's time, as far as the test lets it; there it
// waits to be woken, as the keeper wakes it when a digest is done and when
// it stops.
class SteppingWatch : public FolderWatch {
 public:
  SteppingWatch(test_support::FakeClock& clock, std::int64_t untilNs) : clock_(clock), untilNs_(untilNs) {}

  Wake wait(int timeoutMs) override {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (woken_) {
        woken_ = false;
        return Wake::Woken;
      }
      const std::int64_t step = std::int64_t{timeoutMs} * 1'000'000;
      if (clock_.wallNs() + step <= untilNs_) {
        clock_.advance(step);
        return Wake::TimedOut;
      }
      changed_.wait(lock);
    }
  }

  void wake() override {
    std::lock_guard lock(mutex_);
    woken_ = true;
    changed_.notify_all();
  }

  // Lets the clock run on to `untilNs`.
  void allowUntil(std::int64_t untilNs) {
    std::lock_guard lock(mutex_);
    untilNs_ = untilNs;
    changed_.notify_all();
  }

 private:
  test_support::FakeClock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t untilNs_;
  bool woken_ = false;
};

// The disk, with the one watch the keeper asks for handed out by the test.
class FoldersWatchedBy : public FoldersWrapper {
 public:
  explicit FoldersWatchedBy(std::unique_ptr<FolderWatch> watch)
      : FoldersWrapper(systemFolders()), watch_(std::move(watch)) {}
  std::unique_ptr<FolderWatch> watch(std::vector<std::string>) override { return std::move(watch_); }

 private:
  std::unique_ptr<FolderWatch> watch_;
};

TEST_F(KeeperTest, AnUnchangedListIsSignedAgainWhenTheClockPassesItsAge) {
  put(dir_ / "pub" / "a.jar", "a");
  auto key = writeNewSigningKey((dir_ / "key.pem").string());
  ASSERT_TRUE(key.ok()) << key.error().message;
  auto signing = std::make_shared<ListSigning>(listSigning(std::make_shared<const SigningKey>(std::move(*key)), 1));
  signing->ResignAfterSeconds = 600;
  constexpr std::int64_t kSecond = 1'000'000'000;
  // A day ahead, on a whole second: the file, just written, is old by then.
  const std::int64_t start = (systemClock().wallNs() / kSecond + 86400) * kSecond;
  test_support::FakeClock clock(start);
  auto watch = std::make_unique<SteppingWatch>(clock, start);
  SteppingWatch& steps = *watch;
  FoldersWatchedBy folders(std::move(watch));
  std::vector<std::string> notes;  // read once the keeper has stopped
  Published published;
  ListKeeper keeper((dir_ / "pub").string(), "", 0, [&](const std::string& line) { notes.push_back(line); },
                    published.sink(), signing, nullptr, folders, clock);
  keeper.start();
  auto first = published.await(isReady);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Issued, start / kSecond) << "the clock moved before the first list";
  EXPECT_EQ(first->Expires, first->Issued + 86400);

  steps.allowUntil(start + (signing->ResignAfterSeconds + 60) * kSecond);
  auto second = published.await(isReady);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Issued, first->Issued + signing->ResignAfterSeconds) << "signed again too early or too late";
  EXPECT_EQ(second->ListJson, first->ListJson);
  EXPECT_NE(second->Signature, first->Signature);
  keeper.stop();
  ASSERT_GE(notes.size(), 3u);
  EXPECT_EQ(notes[0], "所有文件的哈希值已计算完毕，用时 0.0 秒");
  EXPECT_EQ(notes[1].rfind("已发布列表：1 个文件", 0), 0u) << notes[1];
  EXPECT_EQ(notes[2].rfind("已重新签名列表：1 个文件", 0), 0u) << notes[2];
}

TEST_F(KeeperTest, AnEmptyFolderIsPublishedAtOnceAndStopIsSafeTwice) {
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
