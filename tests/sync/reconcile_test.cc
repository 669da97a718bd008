// Deciding removals and downloads from one inventory, and carrying out the
// removals in a real folder.
#include "sync/reconcile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/path.h"
#include "common/sha256.h"
#include "local/inventory.h"
#include "support/scratch_dir.h"

namespace quorvel::sync {
namespace {

namespace fs = std::filesystem;

const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

std::string sha256Text(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return digestText(sha.finish());
}

local::Inventory inventory(std::initializer_list<std::pair<std::string, std::string>> files) {
  local::Inventory inv;
  for (const auto& [name, hash] : files) inv[name] = local::LocalFile{hash, hash};
  return inv;
}

std::vector<std::string> names(const std::vector<wire::Mod>& mods) {
  std::vector<std::string> out;
  for (const auto& m : mods) out.push_back(m.Name);
  return out;
}

TEST(DecideRemovals, OnlyNamesPresentWithTheSameDigestText) {
  wire::ModList list;
  list.Delete = {{"same.jar", kA}, {"other.jar", kA}, {"absent.jar", kA}, {"upper.jar", std::string(64, 'A')}};
  auto local = inventory({{"same.jar", kA}, {"other.jar", kB}, {"upper.jar", kA}, {"unlisted.jar", kA}});
  EXPECT_EQ(decideRemovals(list, local), std::vector<std::string>{"same.jar"});
  EXPECT_TRUE(decideRemovals(wire::ModList{}, local).empty());
}

TEST(DecideDownloads, MissingOrDifferentInListOrder) {
  wire::ModList list;
  list.Mods = {{"z-missing.jar", kA}, {"current.jar", kA}, {"changed.jar", kB}, {"a-upper.jar", std::string(64, 'A')}};
  auto local = inventory({{"current.jar", kA}, {"changed.jar", kA}, {"a-upper.jar", kA}});
  auto mods = decideDownloads(list, local);
  EXPECT_EQ(names(mods), (std::vector<std::string>{"z-missing.jar", "changed.jar", "a-upper.jar"}));
  ASSERT_EQ(mods.size(), 3u);
  EXPECT_EQ(mods[1].Hash, kB) << "the listed digest travels with the mod";
}

// Both decisions come from the inventory taken before any removal.
TEST(Reconcile, SameNameInDeleteAndMods) {
  auto local = inventory({{"x.jar", kA}});
  wire::ModList sameDigest;
  sameDigest.Delete = {{"x.jar", kA}};
  sameDigest.Mods = {{"x.jar", kA}};
  EXPECT_EQ(decideRemovals(sameDigest, local), std::vector<std::string>{"x.jar"});
  EXPECT_TRUE(decideDownloads(sameDigest, local).empty()) << "removed, and not fetched again";

  wire::ModList newVersion;
  newVersion.Delete = {{"x.jar", kA}};
  newVersion.Mods = {{"x.jar", kB}};
  EXPECT_EQ(decideRemovals(newVersion, local), std::vector<std::string>{"x.jar"});
  EXPECT_EQ(names(decideDownloads(newVersion, local)), std::vector<std::string>{"x.jar"});

  wire::ModList otherDigest;
  otherDigest.Delete = {{"x.jar", kC}};
  EXPECT_TRUE(decideRemovals(otherDigest, local).empty());
}

// What the held-files check looks at: only files directly inside the folder
// that the removal or a download would touch, removals first, each once.
TEST(FilesAtStake, OnlyDirectFilesTheRunWouldRemoveOrReplace) {
  local::Inventory local;
  local["retired.jar"] = {kA, kA};
  local["retired-in-sub.jar"] = {kA, std::nullopt};  // only a subfolder copy matched
  local["retired-other.jar"] = {kA, kB};             // the direct file holds other bytes
  local["old.jar"] = {kA, kA};
  local["old-in-sub.jar"] = {kA, std::nullopt};
  local["both.jar"] = {kA, kA};
  const std::vector<std::string> toDelete = {"retired.jar", "retired-in-sub.jar", "retired-other.jar", "both.jar"};
  const std::vector<wire::Mod> toDownload = {
      {"new.jar", kB}, {"old.jar", kB}, {"old-in-sub.jar", kB}, {"both.jar", kB}};
  EXPECT_EQ(filesAtStake(toDelete, toDownload, local),
            (std::vector<std::string>{"retired.jar", "both.jar", "old.jar"}));
  EXPECT_TRUE(filesAtStake({}, {{"new.jar", kB}}, local).empty());
}

// Names Windows takes for one file are refused, each naming the other,
// whatever the platform; everything else in the list is left to the queue.
TEST(RefusedNames, EveryNameEqualToAnotherListedOneUnderWindowsCase) {
  wire::ModList list;
  list.Mods = {{"Mod.jar", kA},          {"b.jar", kB}, {"mod.jar", kB}, {"b.jar", kC}, {"\u00C9T\u00C9.jar", kA},
               {"\u00E9t\u00E9.jar", kC}};
  list.Delete = {{"B.JAR", kA}};  // a removal names no file to have
  const auto refused = refusedNames(list);
  std::map<std::string, std::string> messages;
  for (const auto& [name, error] : refused) messages[name] = error.message;
  const std::string tail =
      "\", which differs only in letter case: Windows keeps one file for both, which each "
      "download would overwrite";
  EXPECT_EQ(messages, (std::map<std::string, std::string>{
                          {"Mod.jar", "the list also names \"mod.jar" + tail},
                          {"mod.jar", "the list also names \"Mod.jar" + tail},
                          {"\u00C9T\u00C9.jar", "the list also names \"\u00E9t\u00E9.jar" + tail},
                          {"\u00E9t\u00E9.jar", "the list also names \"\u00C9T\u00C9.jar" + tail},
                      }));
  EXPECT_TRUE(refusedNames(wire::ModList{}).empty());
}

// The mods folder is the scratch directory itself.
class RemoveModsTest : public test_support::ScratchDirTest {
 protected:
  RemoveModsTest() : ScratchDirTest("quorvel-remove") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ScratchDirTest::SetUp());
    mods_ = scratch();
  }

  void write(const std::string& relative, const std::string& bytes) {
    fs::create_directories(fs::path(mods_ + "/" + relative).parent_path());
    writeFile(mods_ + "/" + relative, bytes);
  }
  LogSink sink() {
    return [this](const std::string& message) {
      std::lock_guard lock(mutex_);
      lines_.push_back(message);
    };
  }

  std::string mods_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(RemoveModsTest, RemovesMatchingFilesAndLogsEach) {
  write("old.jar", "old");
  write("keep.jar", "keep");
  wire::ModList list;
  list.Delete = {{"old.jar", sha256Text("old")}, {"keep.jar", sha256Text("another version")}};
  auto local = local::takeInventory(mods_);
  ASSERT_TRUE(local.ok()) << local.error().message;

  removeMods(mods_, decideRemovals(list, *local), *local, sink());

  EXPECT_EQ(lines_, std::vector<std::string>{"已删除 mod：old.jar"});
  EXPECT_FALSE(fs::exists(mods_ + "/old.jar"));
  EXPECT_TRUE(fs::exists(mods_ + "/keep.jar"));
}

// The digest that matched may belong to a same-named copy in a subfolder;
// the file directly inside the folder then holds other contents and stays.
TEST_F(RemoveModsTest, MatchingCopyInSubfolderRemovesNothing) {
  struct Case {
    std::string what;
    bool topLevelCopy;
  };
  for (const Case& c : {Case{"another version beside it", true}, Case{"only the subfolder copy", false}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(mods_);
    fs::create_directory(mods_);
    lines_.clear();
    if (c.topLevelCopy) write("a.jar", "version the server did not name");
    write("sub/a.jar", "retired");
    wire::ModList list;
    list.Delete = {{"a.jar", sha256Text("retired")}};
    auto local = local::takeInventory(mods_);
    ASSERT_TRUE(local.ok()) << local.error().message;
    auto toDelete = decideRemovals(list, *local);
    ASSERT_EQ(toDelete, std::vector<std::string>{"a.jar"});

    removeMods(mods_, toDelete, *local, sink());

    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].rfind("错误：无法删除 mod a.jar - ", 0), 0u) << lines_[0];
    EXPECT_NE(lines_[0].find("subfolder"), std::string::npos) << lines_[0];
    EXPECT_EQ(fs::exists(mods_ + "/a.jar"), c.topLevelCopy);
    EXPECT_TRUE(fs::exists(mods_ + "/sub/a.jar"));
  }
}

// When the file directly inside the folder holds the retired contents too,
// it is the one named for removal, whatever a subfolder holds.
TEST_F(RemoveModsTest, MatchingFileBesideAMatchingSubfolderCopyIsRemoved) {
  write("a.jar", "retired");
  write("sub/a.jar", "retired");
  wire::ModList list;
  list.Delete = {{"a.jar", sha256Text("retired")}};
  auto local = local::takeInventory(mods_);
  ASSERT_TRUE(local.ok()) << local.error().message;

  removeMods(mods_, decideRemovals(list, *local), *local, sink());

  EXPECT_EQ(lines_, std::vector<std::string>{"已删除 mod：a.jar"});
  EXPECT_FALSE(fs::exists(mods_ + "/a.jar"));
  EXPECT_TRUE(fs::exists(mods_ + "/sub/a.jar"));
}

TEST_F(RemoveModsTest, FailedRemovalIsLoggedAndTheNextNameStillRemoved) {
  write("gone.jar", "g");
  write("next.jar", "n");
  wire::ModList list;
  list.Delete = {{"gone.jar", sha256Text("g")}, {"next.jar", sha256Text("n")}};
  auto local = local::takeInventory(mods_);
  ASSERT_TRUE(local.ok()) << local.error().message;
  fs::remove(mods_ + "/gone.jar");  // vanished after the inventory was taken

  removeMods(mods_, decideRemovals(list, *local), *local, sink());

  // The failure is the file seam's own text for the vanished file.
  const std::string gone = joinPath(mods_, "gone.jar");
  EXPECT_EQ(lines_, (std::vector<std::string>{"错误：无法删除 mod gone.jar - " + removePath(gone).error().message,
                                              "已删除 mod：next.jar"}));
#ifndef _WIN32
  EXPECT_EQ(removePath(gone).error().message, "remove " + mods_ + "/gone.jar: No such file or directory");
#endif
  EXPECT_FALSE(fs::exists(mods_ + "/next.jar"));
}

}  // namespace
}  // namespace quorvel::sync
