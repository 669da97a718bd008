#include "server/keeper.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

#include "server/published_documents.h"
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
  auto touched = stampOfPath(path.string());
  ASSERT_TRUE(touched.ok());
  auto again = published.await([&](const ListDocument& d) { return d.Files.size() == 1 && d.Files[0].Stamp == *touched; });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Json, first->Json);
  EXPECT_EQ(again->Tag, first->Tag);
  keeper.stop();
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
