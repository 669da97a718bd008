// The publisher's readers of a request, as tables: what a target routes to
// and names, where a redirect points, the Range header's one range, whether
// gzip is accepted, and the entity tags of If-None-Match and If-Range.
#include "server/request.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorvel::server {
namespace {

constexpr const char* kHash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(RouteTarget, ListDownloadsAndFilesOnly) {
  struct Case {
    std::string target;
    Target kind;
    std::string name;
  };
  const std::string files = std::string("/files/") + kHash + "/";
  const Case cases[] = {
      {"/list", Target::List, ""},
      {"/list?since=1", Target::List, ""},
      {"/download?file=a.jar", Target::Download, "a.jar"},
      {"/download?file=My+Mod-1.2.jar", Target::Download, "My Mod-1.2.jar"},
      {"/download?file=a%26b%2Bc.jar", Target::Download, "a&b+c.jar"},
      {"/download?file=%e6%a8%a1%E7%BB%84.jar", Target::Download, "模组.jar"},
      {"/download?x=1&&file=a.jar&y", Target::Download, "a.jar"},
      {"/download?f%69le=a.jar", Target::Download, "a.jar"},
      {"/download?file=..%2Fsecret", Target::Unknown, ""},
      {"/download?file=a%5Cb", Target::Unknown, ""},
      {"/download?file=a%3Ab", Target::Unknown, ""},
      {"/download?file=a%00b", Target::Unknown, ""},
      {"/download?file=..", Target::Unknown, ""},
      {"/download?file=", Target::Unknown, ""},
      {"/download?file", Target::Unknown, ""},
      {"/download?file=a&file=b", Target::Unknown, ""},
      {"/download?file=a%2", Target::Unknown, ""},
      {"/download?file=a%zz", Target::Unknown, ""},
      {"/download?fi%le=a", Target::Unknown, ""},
      {"/download", Target::Unknown, ""},
      {"/download/a.jar", Target::Unknown, ""},
      {"/list/", Target::Unknown, ""},
      {"/LIST", Target::Unknown, ""},
      {"/%6Cist", Target::Unknown, ""},
      {"", Target::Unknown, ""},
      {"*", Target::Unknown, ""},
      // By digest: one path segment, where "+" is itself and %20 a space.
      {files + "a.jar", Target::Files, "a.jar"},
      {files + "a.jar?x=1", Target::Files, "a.jar"},
      {files + "My%20Mod+1.jar", Target::Files, "My Mod+1.jar"},
      {files + "%E6%A8%A1%E7%BB%84.jar", Target::Files, "模组.jar"},
      {files + "模组.jar", Target::Files, "模组.jar"},
      {files + "a%2Fb.jar", Target::Unknown, ""},
      {files + "..%2Fsecret", Target::Unknown, ""},
      {files + "..", Target::Unknown, ""},
      {files + "%2E%2E", Target::Unknown, ""},
      {files + "a%5Cb", Target::Unknown, ""},
      {files + "a%00b", Target::Unknown, ""},
      {files + "a%2", Target::Unknown, ""},
      {files + "sub/a.jar", Target::Unknown, ""},
      {files + "a.jar/", Target::Unknown, ""},
      {files, Target::Unknown, ""},
      {files.substr(0, files.size() - 1), Target::Unknown, ""},
      {"/files/" + std::string(kHash).substr(1) + "/a.jar", Target::Unknown, ""},
      {"/files/" + std::string(kHash) + "0/a.jar", Target::Unknown, ""},
      {"/files/BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD/a.jar", Target::Unknown, ""},
      {"/files/" + std::string(63, 'a') + "g/a.jar", Target::Unknown, ""},
      {"/files//a.jar", Target::Unknown, ""},
      {"/files/a.jar", Target::Unknown, ""},
      {"/files", Target::Unknown, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Route route = routeTarget(c.target);
    EXPECT_EQ(route.Kind, c.kind);
    EXPECT_EQ(route.Name, c.name);
    EXPECT_EQ(route.Hash, c.kind == Target::Files ? kHash : "");
  }
}

TEST(RedirectLocation, PlaceholdersOrTheNameAppended) {
  struct Case {
    std::string_view base, name, location;
  };
  const Case cases[] = {
      {"https://cdn.example/mods/", "My Mod+1.jar", "https://cdn.example/mods/My%20Mod%2B1.jar"},
      {"/files/{sha256}/{name}", "模组.jar",
       std::string_view("/files/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad/"
                        "%E6%A8%A1%E7%BB%84.jar")},
      {"https://b.example/{name}?v={sha256}", "a b.jar",
       "https://b.example/a%20b.jar?v=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"https://b.example/{sha256}", "a.jar",
       "https://b.example/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"https://b.example/{name}/{name}", "a.jar", "https://b.example/a.jar/a.jar"},
      // Placeholders side by side: each ends where the next begins.
      {"https://b.example/{sha256}{name}", "a.jar",
       "https://b.example/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ada.jar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base));
    EXPECT_EQ(redirectLocation(c.base, c.name, kHash), c.location);
    EXPECT_TRUE(checkRedirectBase(c.base).ok());
  }
  EXPECT_TRUE(redirectNamesDigest("/files/{sha256}/{name}"));
  EXPECT_FALSE(redirectNamesDigest("https://cdn.example/{name}"));
  EXPECT_FALSE(redirectNamesDigest("https://cdn.example/mods/"));

  // A brace that is no placeholder is a slip of the pen, not a URL.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"https://cdn.example/{sha}/{name}", "{sha}"}, {"https://cdn.example/{SHA256}/", "{SHA256}"},
      {"https://cdn.example/{name", "{name"},        {"https://cdn.example/}", "}"},
      {"https://cdn.example/{sha256}}", "}"},        {"https://cdn.example/{name}}/", "}"},
  };
  for (const auto& [base, shown] : refused) {
    auto s = checkRedirectBase(base);
    ASSERT_FALSE(s.ok()) << base;
    EXPECT_NE(s.error().message.find(std::string("：") + std::string(shown)), std::string::npos) << s.error().message;
  }
}

TEST(ParseRange, OneRangeOfBytes) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string_view header;
    std::uint64_t size;
    ByteRange::Kind answer;
    std::uint64_t first, last;
  };
  const Case cases[] = {
      {"bytes=0-99", 1000, ByteRange::Part, 0, 99},
      {"bytes=990-", 1000, ByteRange::Part, 990, 999},
      {"bytes=0-5000", 1000, ByteRange::Part, 0, 999},
      {"bytes=-10", 1000, ByteRange::Part, 990, 999},
      {"bytes=-5000", 1000, ByteRange::Part, 0, 999},
      {"Bytes= 5-5 ", 1000, ByteRange::Part, 5, 5},
      {"bytes=5-5,", 1000, ByteRange::Part, 5, 5},
      {"bytes=5000000000-", 6000000000, ByteRange::Part, 5000000000, 5999999999},
      {"bytes=0-99999999999999999999999", 10, ByteRange::Part, 0, 9},
      {"bytes=1000-", 1000, ByteRange::Unsatisfiable, 0, 0},
      {"bytes=99999999999999999999999-", 1000, ByteRange::Unsatisfiable, 0, 0},
      {"bytes=-0", 1000, ByteRange::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, ByteRange::Unsatisfiable, 0, 0},
      {"bytes=-1", 0, ByteRange::Unsatisfiable, 0, 0},
      {"bytes=0-1,3-4", 1000, ByteRange::Whole, 0, 0},
      {"bytes=5-1", 1000, ByteRange::Whole, 0, 0},
      {"bytes=-", 1000, ByteRange::Whole, 0, 0},
      {"bytes=a-b", 1000, ByteRange::Whole, 0, 0},
      {"bytes=+1-2", 1000, ByteRange::Whole, 0, 0},
      {"bytes=1", 1000, ByteRange::Whole, 0, 0},
      {"bytes=", 1000, ByteRange::Whole, 0, 0},
      {"items=0-1", 1000, ByteRange::Whole, 0, 0},
      {"bytes 0-1", 1000, ByteRange::Whole, 0, 0},
      {"", 1000, ByteRange::Whole, 0, 0},
      {"bytes=0-18446744073709551615", kMax, ByteRange::Part, 0, kMax - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header) + " of " + std::to_string(c.size));
    ByteRange range = parseRange(c.header, c.size);
    EXPECT_EQ(range.Answer, c.answer);
    if (c.answer == ByteRange::Part) {
      EXPECT_EQ(range.First, c.first);
      EXPECT_EQ(range.Last, c.last);
    }
  }
}

TEST(AcceptsGzip, ByCodingAndQuality) {
  const std::pair<std::string_view, bool> cases[] = {
      {"gzip", true},         {"deflate, gzip, br, zstd", true},
      {"GZIP;q=0.5", true},   {"x-gzip", true},
      {"gzip;q=0", false},    {"gzip; q=0.000", false},
      {"gzip;q=0.001", true}, {"*", true},
      {"*;q=0", false},       {"*, gzip;q=0", false},
      {"gzip;q=0, *", false}, {"br, identity", false},
      {"gzipx", false},       {"", false},
      {",,,", false},
  };
  for (const auto& [header, accepted] : cases) EXPECT_EQ(acceptsGzip(header), accepted) << header;
}

TEST(EntityTags, IfNoneMatchIsWeakIfRangeIsStrong) {
  const std::string tag = "\"abc\"";
  const std::pair<std::string_view, bool> noneMatch[] = {
      {"\"abc\"", true}, {"W/\"abc\"", true}, {"\"x\", \"abc\"", true},
      {" * ", true},     {"\"abcd\"", false}, {"abc", false},
      {"", false},       {"\"", false},
  };
  for (const auto& [header, hit] : noneMatch) EXPECT_EQ(noneMatchHits(header, tag), hit) << header;
  const std::pair<std::string_view, bool> ifRange[] = {
      {"\"abc\"", true},
      {" \"abc\" ", true},
      {"W/\"abc\"", false},
      {"\"abd\"", false},
      {"Wed, 21 Oct 2015 07:28:00 GMT", false},
      {"", false},
  };
  for (const auto& [header, holds] : ifRange) EXPECT_EQ(ifRangeHolds(header, tag), holds) << header;
}

}  // namespace
}  // namespace quorvel::server
