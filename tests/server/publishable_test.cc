// The rules for what may be listed: names left out with their reasons, and
// the whole-archive check on zip archives made byte by byte (whole, cut at
// every length, end records pointing outside the file, and files that are
// no archive).
#include "server/publishable.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "server/zip_fixture.h"

namespace quorvel::server {
namespace {

using test_zip::makeZip;
using test_zip::patch;

TEST(PublishableNames, TemporaryHiddenAndUnstorableNamesAreLeftOutWithTheirReason) {
  struct Case {
    std::string name;
    const char* reason;  // a part of the reason; nullptr: listed
  };
  const Case cases[] = {
      {".hidden.jar", "隐藏文件"},
      {".z.jar.AbC123", "隐藏文件"},  // rsync's temporary
      {".DS_Store", "隐藏文件"},
      {"x.jar.filepart", "上传中的临时文件"},
      {"x.jar.part", "上传中的临时文件"},
      {"x.jar.partial", "上传中的临时文件"},
      {"X.JAR.PART", "上传中的临时文件"},
      {"x.jar.crdownload", "下载中的临时文件"},
      {"x.jar.tmp", "临时文件"},
      {"x.TMP", "临时文件"},
      {"x.jar.swp", "编辑器的临时文件"},
      {"y.jar~", "编辑器的备份文件"},
      {"nul.jar", "Windows 客户端无法保存此文件名 - it is a device name on Windows"},
      {"CON", "device name"},
      {"com1.jar", "device name"},
      {"trail.", "it ends in a dot"},
      {"trail ", "it ends in a space"},
      {"q?.jar", "it holds the character ?"},
      {"a<b>.jar", "it holds the character <"},
      {"a|b.jar", "it holds the character |"},
      {"say\"hi\".jar", "it holds the character \""},
      {"star*.jar", "it holds the character *"},
      {"bell\a.jar", "control character"},
      {"line\nbreak.jar", "control character"},
      {"back\\slash.jar", "客户端无法按此名称请求"},
      {"co:lon.jar", "客户端无法按此名称请求"},
      {"bad\xff.jar", "不是 UTF-8"},
      // Unusual, but stored and asked for as they are.
      {"My Mod-1.2.jar", nullptr},
      {"a&b+c.jar", nullptr},
      {"模组 地图.jar", nullptr},
      {"x.jar.disabled", nullptr},
      {"parted.jar", nullptr},
      {"x.jar.bak", nullptr},
      {"tmp", nullptr},
      {"CONSOLE.jar", nullptr},
      {"com0.jar", nullptr},
      {"a~b.jar", nullptr},
      {"x.part.jar", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    auto reason = nameLeftOutReason(c.name);
    if (c.reason == nullptr) {
      EXPECT_FALSE(reason) << *reason;
    } else {
      ASSERT_TRUE(reason);
      EXPECT_NE(reason->find(c.reason), std::string::npos) << *reason;
    }
  }
}

// Feeds `bytes` to an ArchiveEnds in chunks of `chunk` bytes.
std::optional<std::string> fed(const std::string& bytes, std::size_t chunk) {
  ArchiveEnds ends(bytes.size());
  for (std::size_t at = 0; at < bytes.size(); at += chunk) ends.take(std::string_view(bytes).substr(at, chunk), at);
  return ends.problem();
}

TEST(WholeArchives, WholeArchivesPassAndEveryCutFails) {
  const test_zip::Entries entries = {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"},
                                     {"a/B.class", std::string(300, 'b')}};
  struct Whole {
    const char* what;
    std::string bytes;
  };
  const Whole wholes[] = {
      {"plain", makeZip(entries).Bytes},
      {"with a comment", makeZip(entries, "made by hand").Bytes},
      {"with the longest comment", makeZip(entries, std::string(0xFFFF, 'c')).Bytes},
      {"with a comment that holds an end record", makeZip(entries, "PK\x05\x06 not the end").Bytes},
      {"ZIP64", makeZip(entries, "", true).Bytes},
      {"ZIP64, longest comment", makeZip(entries, std::string(0xFFFF, 'c'), true).Bytes},
      {"ZIP64 behind a large entry", makeZip({{"big.bin", std::string(300'000, 'x')}}, "", true).Bytes},
  };
  for (const auto& whole : wholes) {
    SCOPED_TRACE(whole.what);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{65536}, std::size_t{1} << 20}) {
      auto problem = fed(whole.bytes, chunk);
      EXPECT_FALSE(problem) << chunk << ": " << *problem;
    }
  }

  // Cut anywhere from just past the local header's signature, the archive
  // is not whole; shorter than that, it is no archive.
  for (const auto& whole : {makeZip(entries).Bytes, makeZip(entries, "note", true).Bytes}) {
    for (std::size_t size = 0; size < whole.size(); ++size) {
      auto problem = fed(whole.substr(0, size), 64);
      EXPECT_EQ(problem.has_value(), size >= 4) << size;
    }
  }
  auto missing = fed(makeZip(entries).Bytes.substr(0, 200), 64);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "压缩包不完整（文件末尾没有中央目录结束记录，可能仍在上传或已被截断）");
}

TEST(WholeArchives, EndRecordsPointingOutsideTheFileFail) {
  const test_zip::Entries entries = {{"a.class", std::string(100, 'a')}, {"b.class", std::string(100, 'b')}};
  struct Broken {
    const char* what;
    std::string bytes;
    const char* reason;
  };
  auto plain = makeZip(entries);
  auto zip64 = makeZip(entries, "", true);
  auto with = [](test_zip::Archive a, std::size_t at, std::uint64_t value, int width) {
    patch(a.Bytes, at, value, width);
    return a.Bytes;
  };
  const Broken broken[] = {
      {"directory offset past its end record", with(plain, plain.End + 16, plain.End, 4), "中央目录不在文件之内"},
      {"directory longer than the file", with(plain, plain.End + 12, 0x10000, 4), "中央目录不在文件之内"},
      {"ZIP64 record past the locator", with(zip64, zip64.Locator + 8, zip64.Locator, 8), "ZIP64 结束记录不在文件之内"},
      {"ZIP64 record far outside", with(zip64, zip64.Locator + 8, ~std::uint64_t{0}, 8), "ZIP64 结束记录不在文件之内"},
      {"ZIP64 record elsewhere", with(zip64, zip64.Locator + 8, 0, 8), "ZIP64 结束记录已损坏"},
      {"ZIP64 directory offset far outside", with(zip64, zip64.Zip64Record + 48, ~std::uint64_t{0} - 10, 8),
       "中央目录不在文件之内"},
      {"ZIP64 directory past its record", with(zip64, zip64.Zip64Record + 40, 1'000'000, 8), "中央目录不在文件之内"},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.what);
    auto problem = fed(b.bytes, 4096);
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find(b.reason), std::string::npos) << *problem;
  }
}

TEST(WholeArchives, FilesThatAreNoArchiveArePublishedAsTheyAre) {
  const std::string cut = makeZip({{"a.class", "abc"}}).Bytes.substr(0, 20);
  for (const std::string& bytes : {std::string(), std::string("PK"), std::string("plain text\n"), "x" + cut,
                                   makeZip({}).Bytes /* no entries: begins with its end record */}) {
    EXPECT_FALSE(fed(bytes, 3)) << testing::PrintToString(bytes);
  }
}

}  // namespace
}  // namespace quorvel::server
