// Inventory tests that need POSIX: symbolic links, the platform's own
// wording of failures, and paths longer than the platform accepts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>
#include <vector>

#include "local/inventory.h"
#include "local/inventory_fixture.h"

namespace quorvel::local {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST_F(InventoryTest, EmptyPathAndMissingFolderFail) {
  auto empty = takeInventory("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "lstat : No such file or directory");

  auto missing = takeInventory(scratch() + "/nowhere");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "lstat " + scratch() + "/nowhere: No such file or directory");
}

TEST_F(InventoryTest, LinkToAFileIsReadThrough) {
  std::ofstream(scratch() + "/target.bin") << "abc";
  fs::create_symlink(scratch() + "/target.bin", mods_ + "/link.jar");
  auto got = takeInventory(mods_);
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at("link.jar").Hash, kAbc);
}

TEST_F(InventoryTest, LinkToADirectoryIsReadAsAFileAndFails) {
  fs::create_directory(scratch() + "/elsewhere");
  std::ofstream(scratch() + "/elsewhere/hidden.jar") << "abc";
  fs::create_symlink(scratch() + "/elsewhere", mods_ + "/linked");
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
  fs::create_symlink(scratch() + "/gone", mods_ + "/b.jar");
  auto got = takeInventory(mods_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "open " + mods_ + "/b.jar: No such file or directory");
}

// A chain of directories whose deepest paths are longer than any path the
// platform accepts, so that the walk fails there. Made and removed one level
// at a time through directory handles.
class DeepChain {
 public:
  static inline const std::string kLevel = std::string(200, 'd');

  DeepChain(const std::string& top, int levels) : top_(top) {
    if (::mkdir(top.c_str(), 0755) != 0) return;
    levels_ = 1;
    int dir = ::open(top.c_str(), O_DIRECTORY | O_RDONLY);
    for (; levels_ < levels && ::mkdirat(dir, kLevel.c_str(), 0755) == 0; ++levels_) {
      int next = ::openat(dir, kLevel.c_str(), O_DIRECTORY | O_RDONLY);
      ::close(dir);
      dir = next;
    }
    ::close(dir);
  }
  ~DeepChain() { remove(AT_FDCWD, top_, levels_); }
  DeepChain(const DeepChain&) = delete;
  DeepChain& operator=(const DeepChain&) = delete;

  int levels() const { return levels_; }

 private:
  static void remove(int parent, const std::string& name, int levels) {
    if (levels == 0) return;
    if (levels > 1) {
      int dir = ::openat(parent, name.c_str(), O_DIRECTORY | O_RDONLY);
      remove(dir, kLevel, levels - 1);
      ::close(dir);
    }
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
  }

  std::string top_;
  int levels_ = 0;
};

TEST_F(InventoryTest, WalkFailureCountsAtItsPlaceInWalkOrder) {
  // Files before and after a directory the walk cannot finish; which failure
  // is reported depends only on walk order.
  auto tree = [&] {
    write("a.jar", std::string((1 << 20) + 3, 'a'));
    write("b/inner.jar", std::string(1 << 20, 'b'));
    write("z.jar", "abc");
  };
  auto linkedDirectory = [&](const std::string& name) {
    fs::create_directories(scratch() + "/elsewhere");
    fs::create_symlink(scratch() + "/elsewhere", mods_ + "/" + name);
  };
  auto dangling = [&](const std::string& name) { fs::create_symlink(scratch() + "/gone", mods_ + "/" + name); };
  struct Case {
    std::string name;
    std::function<void()> build;
    std::string failure;  // what the failure starts with, below the mods folder
  };
  const std::string deep = "deep/" + DeepChain::kLevel + "/";
  const std::vector<Case> cases = {
      {"walk fails before an unreadable file", [&] { dangling("zz.jar"); }, deep},
      {"unreadable file before the walk failure", [&] { dangling("c.jar"); }, "c.jar: No such file or directory"},
      {"read failure before the walk failure", [&] { linkedDirectory("c.jar"); }, "c.jar: Is a directory"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    useMods("case" + std::to_string(i));
    tree();
    c.build();
    DeepChain chain(mods_ + "/deep", 22);
    ASSERT_EQ(chain.levels(), 22);
    auto expected = sequentialInventory(mods_);
    ASSERT_FALSE(expected.ok());
    ASSERT_THAT(expected.error().message, HasSubstr(" " + mods_ + "/" + c.failure));
    expectSequentialOutcome(mods_, expected);
  }
}

}  // namespace
}  // namespace quorvel::local
