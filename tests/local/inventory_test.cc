// Tests of the inventory of the mods folder, on real folders under /tmp.
#include "local/inventory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>
#include <utility>
#include <vector>

#include "common/digest.h"
#include "local/walk.h"

namespace quorvel::local {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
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
  void TearDown() override {
    for (const auto& [path, levels] : deepChains_) removeChain(AT_FDCWD, path, levels);
    fs::remove_all(root_);
  }

  void write(const std::string& rel, const std::string& bytes) {
    fs::path p = fs::path(mods_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }

  // A chain of directories below mods_ whose deepest paths are longer than
  // any path the platform accepts, so that the walk fails there. Made and
  // removed one level at a time through directory handles.
  static inline const std::string kDeepName = "deep";
  static inline const std::string kLevelName = std::string(200, 'd');
  void makeDeepChain(int levels) {
    const std::string top = mods_ + "/" + kDeepName;
    ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
    deepChains_.emplace_back(top, 1);
    int dir = ::open(top.c_str(), O_DIRECTORY | O_RDONLY);
    for (int i = 1; i < levels; ++i) {
      ASSERT_EQ(::mkdirat(dir, kLevelName.c_str(), 0755), 0);
      ++deepChains_.back().second;
      int next = ::openat(dir, kLevelName.c_str(), O_DIRECTORY | O_RDONLY);
      ::close(dir);
      dir = next;
    }
    ::close(dir);
  }
  static void removeChain(int parent, const std::string& name, int levels) {
    if (levels > 1) {
      int dir = ::openat(parent, name.c_str(), O_DIRECTORY | O_RDONLY);
      removeChain(dir, kLevelName, levels - 1);
      ::close(dir);
    }
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
  }

  std::string root_;
  std::string mods_;
  std::vector<std::pair<std::string, int>> deepChains_;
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

// The inventory as one thread defines it: each file digested as the walk
// visits it, the first failure ending the walk.
Result<Inventory> sequentialInventory(const std::string& folder) {
  Inventory inventory;
  auto walked = walkTree(folder, [&](const WalkEntry& entry) -> Status {
    if (entry.IsDirectory) return Ok{};
    auto hash = digestFile(entry.Path);
    if (!hash) return hash.error();
    LocalFile& file = inventory[entry.Name];
    if (entry.Depth == 1) file.DirectHash = *hash;
    file.Hash = std::move(*hash);
    return Ok{};
  });
  if (!walked) return walked.error();
  return inventory;
}

using Flat = std::map<std::string, std::tuple<std::string, std::optional<std::string>>>;
Flat flat(const Inventory& inventory) {
  Flat out;
  for (const auto& [name, file] : inventory) out[name] = {file.Hash, file.DirectHash};
  return out;
}

TEST_F(InventoryTest, ParallelInventoryGivesTheSequentialOutcome) {
  // A tree with nested folders, same names at several depths, files of
  // several chunks (so digests overlap in time) and many small ones.
  auto tree = [&] {
    write("a.jar", "outer");
    write("big-early.jar", std::string((3 << 19) + 1, 'b'));
    write("sub/a.jar", std::string((1 << 20) + 7, 'a'));
    write("sub/deeper/a.jar", "inner");
    write("sub/deeper/only.jar", "abc");
    write("B/x.jar", "outer");
    write("a/x.jar", std::string(1 << 20, 'x'));
    write("z.jar", "");
    for (int i = 0; i < 40; ++i) write("many/f" + std::to_string(i) + ".jar", std::string(i * 1000, 'm'));
  };
  auto linkedDirectory = [&](const std::string& rel) {
    fs::create_directories(mods_ + "/../elsewhere");
    fs::create_directories((fs::path(mods_) / rel).parent_path());
    fs::create_symlink(mods_ + "/../elsewhere", fs::path(mods_) / rel);
  };
  auto dangling = [&](const std::string& rel) { fs::create_symlink(mods_ + "/../gone", fs::path(mods_) / rel); };

  struct Case {
    std::string name;
    std::function<void()> build;
    std::string folder;    // the mods folder unless said
    std::string failure;   // text in the expected failure (MODS: the mods folder); empty for success
  };
  // The platform's own words, and whether listing or lstat fails first, vary.
  const std::string deepFailure = " MODS/" + kDeepName + "/" + kLevelName + "/";
  const std::vector<Case> cases = {
      {"nested tree", tree, "mods", ""},
      {"unreadable early and late", [&] { tree(); dangling("c-early.jar"); linkedDirectory("zz/late"); },
       "mods", "open MODS/c-early.jar: No such file or directory"},
      {"unreadable late only", [&] { tree(); linkedDirectory("zz/late"); },
       "mods", "read MODS/zz/late: Is a directory"},
      {"walk fails after the files before it", [&] { tree(); makeDeepChain(22); dangling("zz-late.jar"); },
       "mods", deepFailure},
      {"unreadable file before the walk failure", [&] { tree(); dangling("c-early.jar"); makeDeepChain(22); },
       "mods", "open MODS/c-early.jar: No such file or directory"},
      {"empty folder", [] {}, "mods", ""},
      {"folder that is a file", [&] { write("single.jar", "abc"); }, "MODS/single.jar", ""},
      {"missing folder", [] {}, "MODS/../nowhere", "lstat MODS/../nowhere: No such file or directory"},
  };

  auto withMods = [&](std::string text) {
    if (auto at = text.find("MODS"); at != std::string::npos) text.replace(at, 4, mods_);
    return text;
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    mods_ = root_ + "/case" + std::to_string(i) + "/mods";
    fs::create_directories(mods_);
    c.build();
    const std::string folder = c.folder == "mods" ? mods_ : withMods(c.folder);
    auto expected = sequentialInventory(folder);
    if (c.failure.empty()) {
      ASSERT_TRUE(expected.ok()) << expected.error().message;
    } else {
      ASSERT_FALSE(expected.ok());
      ASSERT_THAT(expected.error().message, HasSubstr(withMods(c.failure)));
    }
    for (unsigned threads : {1u, 2u, 8u}) {
      for (int round = 0; round < 20; ++round) {
        InventoryOptions options;
        options.Threads = threads;
        auto got = takeInventory(folder, options);
        ASSERT_EQ(got.ok(), expected.ok()) << "threads " << threads << ", round " << round;
        if (got.ok()) {
          ASSERT_EQ(flat(*got), flat(*expected)) << "threads " << threads << ", round " << round;
        } else {
          ASSERT_EQ(got.error().message, expected.error().message) << "threads " << threads << ", round " << round;
        }
      }
    }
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
