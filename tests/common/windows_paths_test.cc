// The Windows file seam's two rules, on both builds: what the walk makes of
// an entry's attributes and reparse tag, and the extended form of long
// paths.
#include "common/windows_paths.h"

#include <gtest/gtest.h>

#include <string>

#include "common/utf16.h"

namespace quorvel {
namespace {

constexpr std::uint32_t kDirectory = 0x10;
constexpr std::uint32_t kArchive = 0x20;
constexpr std::uint32_t kReparse = 0x400;
constexpr std::uint32_t kOffline = 0x1000;
constexpr std::uint32_t kRecallOnDataAccess = 0x400000;

TEST(WindowsEntryKind, AttributesAndTagsDecide) {
  using K = WindowsEntryKind;
  struct Case {
    const char* what;
    std::uint32_t attributes;
    std::uint32_t tag;
    WindowsEntryKind kind;
  };
  const Case cases[] = {
      {"plain directory", kDirectory, 0, K::Directory},
      {"plain file", kArchive, 0, K::File},
      {"a tag without the reparse bit means nothing", kDirectory, 0xA000000C, K::Directory},
      {"symbolic link to a directory", kDirectory | kReparse, 0xA000000C, K::Link},
      {"symbolic link to a file", kArchive | kReparse, 0xA000000C, K::Link},
      {"junction", kDirectory | kReparse, 0xA0000003, K::Link},
      {"WSL symbolic link", kArchive | kReparse, 0xA000001D, K::Link},
      {"container link", kArchive | kReparse, 0xA0000027, K::Link},
      {"OneDrive folder (cloud tag 7)", kDirectory | kReparse, 0x9000701A, K::Directory},
      {"OneDrive folder (cloud tag)", kDirectory | kReparse, 0x9000001A, K::Directory},
      {"OneDrive file, online only", kArchive | kReparse | kOffline | kRecallOnDataAccess, 0x9000601A, K::File},
      {"OneDrive file, on the disk", kArchive | kReparse, 0x9000F01A, K::File},
      {"deduplicated file", kArchive | kReparse, 0x80000013, K::File},
      {"projected file system folder", kDirectory | kReparse, 0x9000001C, K::Directory},
      {"Wine's Linux link to a directory (tag 0)", kDirectory | kReparse, 0, K::Link},
      {"tag 0 on a file", kArchive | kReparse, 0, K::Link},
  };
  for (const Case& c : cases) EXPECT_EQ(classifyWindowsEntry(c.attributes, c.tag), c.kind) << c.what;
}

std::string extended(const std::string& full) { return utf16ToUtf8(extendedLengthPath(*utf8ToUtf16(full))); }

TEST(ExtendedLengthPath, LongPathsOnDrivesAndSharesOnly) {
  const std::string deep = std::string(300, 'd');
  const std::string justShort = "C:\\" + std::string(kClassicPathLimit - 4, 'x');  // one below the limit
  const std::string atLimit = justShort + "y";
  ASSERT_EQ(atLimit.size(), kClassicPathLimit);
  struct Case {
    std::string full;
    std::string expected;
  };
  const Case cases[] = {
      {"C:\\games\\mods\\a.jar", "C:\\games\\mods\\a.jar"},
      {"\\\\server\\share\\a.jar", "\\\\server\\share\\a.jar"},
      {justShort, justShort},
      {atLimit, "\\\\?\\" + atLimit},
      {"C:\\" + deep + "\\模组.jar", "\\\\?\\C:\\" + deep + "\\模组.jar"},
      {"z:\\" + deep, "\\\\?\\z:\\" + deep},
      // Every drive letter in either case, the first and last of each.
      {"A:\\" + deep, "\\\\?\\A:\\" + deep},
      {"Z:\\" + deep, "\\\\?\\Z:\\" + deep},
      {"a:\\" + deep, "\\\\?\\a:\\" + deep},
      {"\\\\server\\share\\" + deep, "\\\\?\\UNC\\server\\share\\" + deep},
      // Already extended, a device path, the NT form: as they stand.
      {"\\\\?\\C:\\" + deep, "\\\\?\\C:\\" + deep},
      {"\\\\?\\UNC\\server\\share\\" + deep, "\\\\?\\UNC\\server\\share\\" + deep},
      {"\\\\.\\C:\\" + deep, "\\\\.\\C:\\" + deep},
      {"\\??\\C:\\" + deep, "\\??\\C:\\" + deep},
      // Neither on a drive nor on a share: nothing to extend.
      {"\\" + deep, "\\" + deep},
      {"C:" + deep, "C:" + deep},
  };
  for (const Case& c : cases) EXPECT_EQ(extended(c.full), c.expected) << c.full.substr(0, 24);
}

}  // namespace
}  // namespace quorvel
