// The running program's own file and its replacement, on real files in a
// scratch directory (under Wine, through the Windows backend's two
// renames): a new build takes the place of a file under any name, the
// replacement's file is made beside it or not at all, and what earlier
// replacements left is swept unless it is held.
#include "local/own_executable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "common/file.h"
#include "common/path.h"
#include "local/temporary_files.h"
#include "support/scratch_dir.h"

namespace quorvel::local {
namespace {

class OwnExecutableTest : public test_support::ScratchDirTest {
 protected:
  OwnExecutableTest() : ScratchDirTest("quorvel-own-executable") {}

  std::string at(const std::string& name) const { return joinPath(scratch(), name); }
};

TEST_F(OwnExecutableTest, TheRunningProgramIsFoundByItsPath) {
  auto path = runningExecutablePath();
  ASSERT_TRUE(path) << path.error().message;
  auto exists = pathExists(*path);
  ASSERT_TRUE(exists) << exists.error().message;
  EXPECT_EQ(*exists, Existence::Exists) << *path;
  EXPECT_NE(baseName(*path).find("tests"), std::string::npos) << *path;  // this test program
}

TEST_F(OwnExecutableTest, ANewBuildTakesThePlaceOfTheFileUnderItsOwnName) {
  const std::string executable = at("我的 Quorvel.exe");
  writeFile(toFsPath(executable), "the build running now");
  auto replacement = createReplacement(executable);
  ASSERT_TRUE(replacement) << replacement.error().message;
  EXPECT_EQ(folderOf(replacement->Path), scratch());
  EXPECT_TRUE(isTemporaryName(baseName(replacement->Path))) << replacement->Path;
  ASSERT_TRUE(writeAll(replacement->Handle, "the next build"));

  ASSERT_TRUE(putInPlace(replacement->Path, executable));
  ASSERT_TRUE(closeFile(replacement->Handle));
  EXPECT_EQ(readFile(toFsPath(executable)), "the next build");
  // Windows leaves the old file under a hidden name beside it (it is
  // running there); the next start sweeps it.
  for (const std::string& name : entries()) {
    if (name != "我的 Quorvel.exe") {
      EXPECT_TRUE(isTemporaryName(name) && name.ends_with(".old")) << name;
    }
  }
  removeReplacementLeftovers(executable);
  EXPECT_EQ(entries(), std::set<std::string>{"我的 Quorvel.exe"});
}

TEST_F(OwnExecutableTest, AFolderThatTakesNoFileIsNamedAndNothingIsMade) {
  // A file where the folder should be: nothing can be made inside it, as in
  // a folder the player may not write (which root could write anyway).
  writeFile(toFsPath(at("games")), "a file, not a folder");
  const std::string executable = joinPath(at("games"), "quorvel.exe");
  auto replacement = createReplacement(executable);
  ASSERT_FALSE(replacement);
  EXPECT_EQ(replacement.error().message.rfind("无法写入文件夹 " + at("games") + " - ", 0), 0u)
      << replacement.error().message;
  EXPECT_EQ(entries(), std::set<std::string>{"games"});
  EXPECT_EQ(readFile(toFsPath(at("games"))), "a file, not a folder");
}

TEST_F(OwnExecutableTest, LeftoversGoUnlessHeld) {
  const std::string executable = at("quorvel");
  writeFile(toFsPath(executable), "running");
  writeFile(toFsPath(at(oldExecutableName())), "an old build");
  writeFile(toFsPath(at(temporaryName("quorvel"))), "a killed run's download");
  writeFile(toFsPath(at(".quorvel-0123456789abcdef-1.old.exe")), "the player's");
  auto held = createReplacement(executable);  // a run still downloading
  ASSERT_TRUE(held) << held.error().message;

  EXPECT_EQ(removeReplacementLeftovers(executable).size(), 2u);
  EXPECT_EQ(entries(), (std::set<std::string>{"quorvel", baseName(held->Path), ".quorvel-0123456789abcdef-1.old.exe"}));
  ASSERT_TRUE(closeFile(held->Handle));
  EXPECT_EQ(removeReplacementLeftovers(executable), std::vector<std::string>{baseName(held->Path)});
}

}  // namespace
}  // namespace quorvel::local
