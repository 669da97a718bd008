// Tests of the inventory of the mods folder on real folders, on every
// platform: the digests, which copy of a name wins, and the parallel
// inventory against the sequential one it must equal.
#include "local/inventory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "local/inventory_fixture.h"
#include "support/unreadable_file.h"

namespace quorvel::local {
namespace {

using test_support::UnreadableFile;
using ::testing::HasSubstr;

// SHA-256 of a few contents, from an independent tool.
const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kInner = "33bf6fbd7cd8379785a21e233d8e09f824e7bab459168a96312c1c882c1d7e1f";
const std::string kOuter = "560e3e12b1e0dafa161e62fb3327ad65c98b7cd53849b17c627e8d3e1d419d6a";
// 'a' repeated one digest chunk (1 MiB) long, and two chunks and three bytes long.
const std::string kOneChunk = "9bc1b2a288b26af7257a36277ae3816a7d4f16e89c1e7e77d0a5c48bad62b360";
const std::string kTwoChunksAndThree = "94444f79251aaf2956ac6d46ef04f4e1cb8aa188d97f21fecd00e068e2b235b2";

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

// Another run's download under way is no mod; a name that only looks like
// one, or one in a subfolder (the downloads write only directly inside), is.
TEST_F(InventoryTest, TemporaryFilesDirectlyInsideArePassedOver) {
  write(".quorvel-0123456789abcdef-1.part", "outer");
  write(".quorvel-0123456789abcdef-01.part", "abc");
  write("sub/.quorvel-0123456789abcdef-2.part", "inner");
  auto got = takeInventory(mods_);
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at(".quorvel-0123456789abcdef-01.part").Hash, kAbc);
  EXPECT_EQ(got->at(".quorvel-0123456789abcdef-2.part").Hash, kInner);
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
  auto got = takeInventory(inMods({"single.jar"}));
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at("single.jar").Hash, kAbc);
}

TEST_F(InventoryTest, ParallelInventoryGivesTheSequentialOutcome) {
  // A tree with nested folders, same names at several depths, files of
  // several chunks (so digests overlap in time) and many small ones.
  auto tree = [&] {
    write("a.jar", "outer");
    write("big-early.jar", std::string((1 << 20) + 1, 'b'));
    write("sub/a.jar", std::string((1 << 20) + 7, 'a'));
    write("sub/deeper/a.jar", "inner");
    write("sub/deeper/only.jar", "abc");
    write("B/x.jar", "outer");
    write("a/x.jar", std::string(64 << 10, 'x'));
    write("z.jar", "");
    for (int i = 0; i < 12; ++i) write("many/f" + std::to_string(i) + ".jar", std::string(i * 500, 'm'));
  };
  std::vector<std::unique_ptr<UnreadableFile>> unreadable;
  auto unreadableAt = [&](std::initializer_list<std::string> parts) {
    std::filesystem::create_directories(toFsPath(inMods(parts)).parent_path());
    unreadable.push_back(std::make_unique<UnreadableFile>(inMods(parts)));
    ASSERT_TRUE(unreadable.back()->made());
  };

  struct Case {
    std::string name;
    std::function<void()> build;
    std::function<std::string()> folder;   // the mods folder unless given
    std::function<std::string()> failure;  // text the failure holds; none for success
  };
  const std::vector<Case> cases = {
      {"nested tree", tree, {}, {}},
      // The early one comes after 1.1 MiB of files in walk order.
      {"unreadable early and late",
       [&] {
         tree();
         unreadableAt({"c-early.jar"});
         unreadableAt({"zz", "late.jar"});
       },
       {},
       [&] { return "open " + inMods({"c-early.jar"}) + ": "; }},
      {"unreadable late only",
       [&] {
         tree();
         unreadableAt({"zz", "late.jar"});
       },
       {},
       [&] {
         return "open " + inMods({"zz", "late.jar"}) + ": ";
       }},
      {"empty folder", [] {}, {}, {}},
      {"folder that is a file", [&] { write("single.jar", "abc"); }, [&] { return inMods({"single.jar"}); }, {}},
      {"missing folder", [] {}, [&] { return inMods({"nowhere"}); }, [&] { return inMods({"nowhere"}) + ": "; }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    useMods("case" + std::to_string(i));
    c.build();
    const std::string folder = c.folder ? c.folder() : mods_;
    auto expected = sequentialInventory(folder);
    if (c.failure) {
      ASSERT_FALSE(expected.ok());
      ASSERT_THAT(expected.error().message, HasSubstr(c.failure()));
    } else {
      ASSERT_TRUE(expected.ok()) << expected.error().message;
    }
    expectSequentialOutcome(folder, expected);
    unreadable.clear();
  }
}

TEST_F(InventoryTest, ProgressCountsFilesAndBytes) {
  write("a.jar", std::string((2 << 20) + 5, 'a'));
  write("sub/b.jar", "abc");
  write("sub/empty.jar", "");
  DigestProgress progress;
  InventoryOptions options;
  options.Progress = &progress;
  auto got = takeInventory(mods_, options);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(progress.Files.load(), 3u);
  EXPECT_EQ(progress.Bytes.load(), (2u << 20) + 5 + 3);
}

}  // namespace
}  // namespace quorvel::local
