// Tests of the inventory of the mods folder, on real folders under /tmp.
#include "local/inventory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quorvel::local {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// SHA-256 of a few contents, from an independent tool.
const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kInner = "33bf6fbd7cd8379785a21e233d8e09f824e7bab459168a96312c1c882c1d7e1f";
const std::string kOuter = "560e3e12b1e0dafa161e62fb3327ad65c98b7cd53849b17c627e8d3e1d419d6a";
// 'a' repeated one digest chunk (1 MiB) long, and two chunks and three bytes long.
const std::string kOneChunk = "9bc1b2a288b26af7257a36277ae3816a7d4f16e89c1e7e77d0a5c48bad62b360";
const std::string kTwoChunksAndThree = "94444f79251aaf2956ac6d46ef04f4e1cb8aa188d97f21fecd00e068e2b235b2";

class InventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dirTemplate[] = "/tmp/quorvel-inventory-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    root_ = dirTemplate;
    mods_ = root_ + "/mods";
    fs::create_directory(mods_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& rel, const std::string& bytes) {
    fs::path p = fs::path(mods_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }

  std::string root_;
  std::string mods_;
};

TEST_F(InventoryTest, EmptyFolder) {
  auto got = takeInventory(mods_);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_TRUE(got->empty());
}

TEST_F(InventoryTest, KnownDigestsAcrossChunkBoundaries) {
  write("abc.jar", "abc");
  write("empty.jar", "");
  write("one-chunk.jar", std::string(1 << 20, 'a'));
  write("two-chunks-and-three.jar", std::string((2 << 20) + 3, 'a'));
  auto got = takeInventory(mods_);
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ(got->at("abc.jar").Hash, kAbc);
  EXPECT_EQ(got->at("empty.jar").Hash, kEmpty);
  EXPECT_EQ(got->at("one-chunk.jar").Hash, kOneChunk);
  EXPECT_EQ(got->at("two-chunks-and-three.jar").Hash, kTwoChunksAndThree);
  for (const auto& [name, file] : *got) EXPECT_EQ(file.DirectHash, file.Hash) << name;
}

TEST_F(InventoryTest, SameNameInASubfolderIsVisitedLaterAndWins) {
  write("a.jar", "outer");
  write("sub/a.jar", "inner");
  write("sub/deeper/only-deep.jar", "abc");
  write("z.jar", "outer");
  auto got = takeInventory(mods_);
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(got->at("a.jar").Hash, kInner);
  EXPECT_EQ(got->at("a.jar").DirectHash, kOuter) << "the copy directly inside is remembered";
  EXPECT_EQ(got->at("only-deep.jar").Hash, kAbc);
  EXPECT_EQ(got->at("only-deep.jar").DirectHash, std::nullopt);
  EXPECT_EQ(got->at("z.jar").Hash, kOuter);
  EXPECT_EQ(got->at("z.jar").DirectHash, kOuter);
  EXPECT_EQ(got->count("sub"), 0u) << "directories give no entry";
}

TEST_F(InventoryTest, ByteOrderDecidesWhichCopyWins) {
  // "B" (0x42) sorts before "a" (0x61), so a/x.jar comes after B/x.jar.
  write("B/x.jar", "outer");
  write("a/x.jar", "inner");
  auto got = takeInventory(mods_);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->at("x.jar").Hash, kInner);
}

TEST_F(InventoryTest, PathThatIsAFile) {
  write("single.jar", "abc");
  auto got = takeInventory(mods_ + "/single.jar");
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at("single.jar").Hash, kAbc);
}

TEST_F(InventoryTest, EmptyPathAndMissingFolderFail) {
  auto empty = takeInventory("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "lstat : No such file or directory");

  auto missing = takeInventory(root_ + "/nowhere");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "lstat " + root_ + "/nowhere: No such file or directory");
}

TEST_F(InventoryTest, LinkToAFileIsReadThrough) {
  std::ofstream(root_ + "/target.bin") << "abc";
  fs::create_symlink(root_ + "/target.bin", mods_ + "/link.jar");
  auto got = takeInventory(mods_);
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at("link.jar").Hash, kAbc);
}

TEST_F(InventoryTest, LinkToADirectoryIsReadAsAFileAndFails) {
  fs::create_directory(root_ + "/elsewhere");
  std::ofstream(root_ + "/elsewhere/hidden.jar") << "abc";
  fs::create_symlink(root_ + "/elsewhere", mods_ + "/linked");
  auto got = takeInventory(mods_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "read " + mods_ + "/linked: Is a directory");

  // The mods folder itself given as a link to a directory: not entered either.
  auto viaLink = takeInventory(mods_ + "/linked");
  ASSERT_FALSE(viaLink.ok());
  EXPECT_THAT(viaLink.error().message, StartsWith("read " + mods_ + "/linked: "));
}

TEST_F(InventoryTest, DanglingLinkFails) {
  write("a.jar", "abc");
  fs::create_symlink(root_ + "/gone", mods_ + "/b.jar");
  auto got = takeInventory(mods_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "open " + mods_ + "/b.jar: No such file or directory");
}

}  // namespace
}  // namespace quorvel::local
