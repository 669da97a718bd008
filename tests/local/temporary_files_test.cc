// Temporary-file names and the sweep of leftovers, on real files: what
// matches the pattern exactly and nobody holds goes; everything else stays.
#include "local/temporary_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/file.h"
#include "support/scratch_dir.h"

namespace quorvel::local {
namespace {

namespace fs = std::filesystem;

class LeftoversTest : public test_support::ScratchDirTest {
 protected:
  LeftoversTest() : ScratchDirTest("quorvel-leftovers") {}

  std::string at(const std::string& name) const { return scratch() + "/" + name; }
};

TEST_F(LeftoversTest, OnlyTheExactPatternIsSwept) {
  const std::vector<std::string> leftovers = {
      ".quorvel-0123456789abcdef-1.part", ".quorvel-fedcba9876543210-42.partial",
      ".quorvel-0000000000000000-18446744073709551616.part",
      ".quorvel-abcdefabcdefabcd-3.old",  // a client's own file, replaced
  };
  // Each with a token of its own: on Windows, names that differ only in
  // letter case are one file.
  std::vector<std::string> lookalikes = {
      ".quorvel-1111111111111111-1.part.bak", ".quorvel-2222222222222222-1.Part",    ".quorvel-3333333333333333-1.jar",
      ".quorvel-ABCDEF0123456789-1.part",   // upper-case hex
      ".quorvel-444444444444444-1.part",    // 15 digits
      ".quorvel-55555555555555555-1.part",  // 17 digits
      ".quorvel-6666666666666666-01.part",  // leading zero
      ".quorvel-7777777777777777-0.part",     ".quorvel-8888888888888888-.part",     ".quorvel-99999999999999991.part",
      "quorvel-aaaaaaaaaaaaaaaa-1.part",      ".Quorvel-bbbbbbbbbbbbbbbb-1.part",    "a.jar",
      ".quorvel-dddddddddddddddd-1.Old",      ".quorvel-eeeeeeeeeeeeeeee-1.old.exe",
  };
#ifndef _WIN32
  lookalikes.push_back(".quorvel-cccccccccccccccc-1.part ");  // Windows drops a trailing space
#endif
  for (const auto& name : leftovers) {
    EXPECT_TRUE(isTemporaryName(name)) << name;
    writeFile(at(name), "left by a killed run");
  }
  for (const auto& name : lookalikes) {
    EXPECT_FALSE(isTemporaryName(name)) << name;
    writeFile(at(name), "the player's");
  }

  auto removed = removeLeftovers(scratch());

  EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()),
            std::set<std::string>(leftovers.begin(), leftovers.end()));
  EXPECT_EQ(entries(), std::set<std::string>(lookalikes.begin(), lookalikes.end()));
  for (const auto& name : lookalikes) EXPECT_EQ(readFile(at(name)), "the player's") << name;
}

TEST_F(LeftoversTest, NamesMadeForDownloadsMatchAndDiffer) {
  const std::string a = temporaryName("a.jar");
  const std::string b = temporaryName("a.jar");
  const std::string part = temporaryName("x.part");
  const std::string old = oldExecutableName();
  EXPECT_NE(a, b);
  for (const auto& name : {a, b, part, old}) EXPECT_TRUE(isTemporaryName(name)) << name;
  EXPECT_TRUE(a.ends_with(".part"));
  EXPECT_TRUE(part.ends_with(".partial"));
  EXPECT_TRUE(old.ends_with(".old"));
  // One count for both kinds: never the same stem twice.
  EXPECT_NE(old.substr(0, old.rfind('.')), part.substr(0, part.rfind('.')));
}

TEST_F(LeftoversTest, HeldFileStaysUntilClosed) {
  const std::string name = temporaryName("a.jar");
  auto held = createHeldFile(at(name), 0666);
  ASSERT_TRUE(held) << held.error().message;
  ASSERT_TRUE(writeAll(*held, "still downloading"));

  EXPECT_EQ(removeLeftovers(scratch()), std::vector<std::string>{});
  EXPECT_EQ(entries(), std::set<std::string>{name});

  // Renamed while held, it is the mod now; the sweep never sees it again.
  ASSERT_TRUE(renameOver(at(name), at("a.jar")));
  ASSERT_TRUE(closeFile(*held));
  EXPECT_EQ(removeLeftovers(scratch()), std::vector<std::string>{});
  EXPECT_EQ(readFile(at("a.jar")), "still downloading");

  // Closed without a rename (a killed run's file is closed by the system).
  auto second = createHeldFile(at(name), 0666);
  ASSERT_TRUE(second);
  EXPECT_EQ(removeLeftovers(scratch()), std::vector<std::string>{});
  ASSERT_TRUE(closeFile(*second));
  EXPECT_EQ(removeLeftovers(scratch()), std::vector<std::string>{name});
  EXPECT_EQ(entries(), std::set<std::string>{"a.jar"});
}

TEST_F(LeftoversTest, LinksFoldersAndOtherFilesOfThatNameStay) {
#ifdef _WIN32
  // Under Wine the links are Linux links, shown as plain files and, when
  // dangling, not at all; a Windows link is a reparse point, never opened.
  GTEST_SKIP() << "links are made and seen differently on Windows";
#endif
  const std::string target = at("target.jar");
  writeFile(target, "a link's target");
  const std::string link = ".quorvel-0123456789abcdef-1.part";
  const std::string dangling = ".quorvel-0123456789abcdef-2.part";
  const std::string folder = ".quorvel-0123456789abcdef-3.part";
  fs::create_symlink(target, at(link));
  fs::create_symlink(at("nowhere"), at(dangling));
  fs::create_directory(at(folder));

  EXPECT_EQ(removeLeftovers(scratch()), std::vector<std::string>{});
  EXPECT_EQ(entries(), (std::set<std::string>{"target.jar", link, dangling, folder}));
  EXPECT_EQ(readFile(target), "a link's target");
  EXPECT_EQ(removeLeftovers(scratch() + "/missing"), std::vector<std::string>{});
}

}  // namespace
}  // namespace quorvel::local
