// The file seam's reads at an offset, syncing and making directories, on
// real files in a scratch directory. Written against the seam alone, so the
// Windows backend runs the same cases under Wine.
#include "common/file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/path.h"
#include "support/scratch_dir.h"

namespace quorvel {
namespace {

class FileTest : public test_support::ScratchDirTest {
 protected:
  FileTest() : ScratchDirTest("quorvel-file") {}
  std::string path(const std::string& name) const { return joinPath(scratch(), name); }
};

TEST_F(FileTest, AFileWrittenAndSyncedReadsBackAtAnyOffsetInAnyOrder) {
  const std::string name = path("a.jar");
  {
    auto out = createHeldFile(name, 0644);
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_TRUE(writeAll(*out, "0123456789"));
    // Open for writing only: a read is refused, and says so with the path.
    char byte = 0;
    auto refused = readAt(*out, &byte, 1, 0);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("read " + name + ": ")) << refused.error().message;
    auto synced = syncFile(*out);
    ASSERT_TRUE(synced) << synced.error().message;
    ASSERT_TRUE(closeFile(*out));
  }

  auto file = openForReading(name);
  ASSERT_TRUE(file) << file.error().message;
  struct Case {
    std::uint64_t offset;
    std::size_t size;
    std::string want;
  };
  const Case cases[] = {
      {3, 4, "3456"},
      {8, 10, "89"},  // cut at the end
      {10, 4, ""},    // at the end
      {1000, 4, ""},  // past it
      // Past 4 GiB: an offset cut to 32 bits would read from 2.
      {(std::uint64_t{1} << 32) + 2, 4, ""},
      {0, 10, "0123456789"},  // back at the start after reading at the end
      {5, 1, "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + ", " + std::to_string(c.size) + " bytes");
    std::string buffer(c.size, '\0');
    auto got = readAt(*file, buffer.data(), buffer.size(), c.offset);
    ASSERT_TRUE(got) << got.error().message;
    buffer.resize(*got);
    EXPECT_EQ(buffer, c.want);
  }
}

TEST_F(FileTest, MakeDirectoryMakesOneLevelAndTakesOneThereAlready) {
  const std::string made = path("made");
  ASSERT_TRUE(makeDirectory(made));
  EXPECT_EQ(*entryKind(made), EntryKind::Directory);
  auto again = makeDirectory(made);
  EXPECT_TRUE(again) << again.error().message;

  // Deep enough that Windows needs the long form of the path.
  std::vector<std::string> levels{made};
  for (char c = 'a'; c < 'g'; ++c) {
    levels.push_back(joinPath(levels.back(), std::string(50, c)));
    auto s = makeDirectory(levels.back());
    ASSERT_TRUE(s) << s.error().message;
  }
  ASSERT_GT(levels.back().size(), 300u);
  const std::string inside = joinPath(levels.back(), "x.jar");
  ASSERT_TRUE(writeWholeFile(inside, "x", 0644));
  EXPECT_EQ(*readWholeFile(inside), "x");
  // Taken down with the seam too: the fixture's own clean-up (std::filesystem
  // under mingw) cannot reach that deep.
  ASSERT_TRUE(removePath(inside));
  for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
    auto s = removePath(*level);
    ASSERT_TRUE(s) << s.error().message;
  }

  ASSERT_TRUE(writeWholeFile(path("file"), "", 0644));
  for (const std::string& refused : {path("file"), joinPath(path("missing"), "child")}) {
    SCOPED_TRACE(refused);
    auto s = makeDirectory(refused);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message.starts_with("mkdir " + refused + ": ")) << s.error().message;
  }
}

}  // namespace
}  // namespace quorvel
