// list_state_test.cc
//
// The record of the newest list taken, in a real folder: written whole in
// one step and read back; anything damaged, or missing, read as no record;
// a record that cannot be written leaving the one there as it was; and the
// temporary file of a run still writing left to it.
#include "sync/list_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "common/file.h"
#include "support/scratch_dir.h"

namespace quorvel::sync {
namespace {

namespace fs = std::filesystem;

// 2026-12-17T04:40:00Z
constexpr std::int64_t kIssued = 1797482400;

class ListStateTest : public test_support::ScratchDirTest {
 protected:
  ListStateTest() : ScratchDirTest("quorvel-list-state") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ScratchDirTest::SetUp());
    path_ = scratch() + "/" + kListStateFileName;
  }

  std::string path_;
};

TEST_F(ListStateTest, WrittenWholeAndReadBack) {
  ASSERT_TRUE(writeNewestIssued(path_, kIssued).ok());
  EXPECT_EQ(readFile(fs::u8path(path_)), R"({"list_issued":"2026-12-17T04:40:00Z"})");
  EXPECT_EQ(readNewestIssued(path_), kIssued);
  // A later record replaces it, and a run killed while writing left a
  // temporary file, which is taken over.
  writeFile(fs::u8path(path_ + ".tmp"), "half a reco");
  ASSERT_TRUE(writeNewestIssued(path_, kIssued + 9).ok());
  EXPECT_EQ(readNewestIssued(path_), kIssued + 9);
  EXPECT_EQ(entries(), std::set<std::string>{kListStateFileName});
}

TEST_F(ListStateTest, ATemporaryFileOfARunStillWritingIsLeftToIt) {
  ASSERT_TRUE(writeNewestIssued(path_, kIssued).ok());
  // Another run, in another window, is writing its record.
  auto theirs = createHeldFile(path_ + ".tmp", 0644);
  ASSERT_TRUE(theirs.ok()) << theirs.error().message;
  ASSERT_TRUE(writeAll(*theirs, "{\"list_issued\":").ok());
  EXPECT_FALSE(writeNewestIssued(path_, kIssued + 1).ok());
  EXPECT_EQ(readFile(fs::u8path(path_ + ".tmp")), "{\"list_issued\":") << "the other run's file was taken";
  EXPECT_EQ(readNewestIssued(path_), kIssued);
  ASSERT_TRUE(closeFile(*theirs).ok());
}

TEST_F(ListStateTest, DamagedOrMissingIsNoRecord) {
  EXPECT_EQ(readNewestIssued(path_), std::nullopt) << "missing";
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::int64_t> issued;
  };
  const Case cases[] = {
      {"as written", listStateBytes(kIssued), kIssued},
      {"with other members", R"({"x":[1],"list_issued":"2026-12-17T04:40:00Z","y":null})", kIssued},
      {"empty", "", std::nullopt},
      {"cut short", R"({"list_issued":"2026-12-17T04:4)", std::nullopt},
      {"null", "null", std::nullopt},
      {"an array", R"(["2026-12-17T04:40:00Z"])", std::nullopt},
      {"no time", R"({"list":"2026-12-17T04:40:00Z"})", std::nullopt},
      {"a number", R"({"list_issued":1797482400})", std::nullopt},
      {"another time form", R"({"list_issued":"2026-12-17 04:40:00"})", std::nullopt},
      {"a byte-order mark", "\xEF\xBB\xBF" + listStateBytes(kIssued), std::nullopt},
      {"not text", std::string("\0\xff\x01", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(fs::u8path(path_), c.bytes);
    EXPECT_EQ(parseListState(c.bytes), c.issued);
    EXPECT_EQ(readNewestIssued(path_), c.issued);
  }
  fs::remove(fs::u8path(path_));
  fs::create_directory(fs::u8path(path_));
  EXPECT_EQ(readNewestIssued(path_), std::nullopt) << "a folder of that name";
}

TEST_F(ListStateTest, ARecordThatCannotBeWrittenLeavesTheFolderAsItWas) {
  // A folder in the record's place: the rename onto it fails.
  fs::create_directory(fs::u8path(path_));
  Status written = writeNewestIssued(path_, kIssued);
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().message.find(kListStateFileName), std::string::npos) << written.error().message;
  EXPECT_EQ(entries(), std::set<std::string>{kListStateFileName});
  EXPECT_TRUE(fs::is_directory(fs::u8path(path_)));
  // A folder that is not empty in the temporary file's place: nothing is
  // written at all.
  fs::remove(fs::u8path(path_));
  ASSERT_TRUE(writeNewestIssued(path_, kIssued).ok());
  fs::create_directory(fs::u8path(path_ + ".tmp"));
  writeFile(fs::u8path(path_ + ".tmp/inside"), "x");
  ASSERT_FALSE(writeNewestIssued(path_, kIssued + 1).ok());
  EXPECT_EQ(readNewestIssued(path_), kIssued);
}

}  // namespace
}  // namespace quorvel::sync
