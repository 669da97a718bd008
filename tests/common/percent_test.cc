// percent_test.cc
//
// Percent coding in both forms: what the client's download query and the
// publisher's redirects write, what the publisher's request reading takes
// (strictly) and what the proxy settings take (leniently).
#include "common/percent.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvel {
namespace {

TEST(PercentEncoded, QueryAndPathSegmentForms) {
  struct Case {
    std::string text;
    std::string query;
    std::string path;
  };
  const Case cases[] = {
      {"My Mod-1.2.jar", "My+Mod-1.2.jar", "My%20Mod-1.2.jar"},
      {"a&b+c.jar", "a%26b%2Bc.jar", "a%26b%2Bc.jar"},
      {"模组.jar", "%E6%A8%A1%E7%BB%84.jar", "%E6%A8%A1%E7%BB%84.jar"},
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"", "", ""},
      {"100%/x?y=z#", "100%25%2Fx%3Fy%3Dz%23", "100%25%2Fx%3Fy%3Dz%23"},
      {"tab\there", "tab%09here", "tab%09here"},
      {std::string("nul\0byte", 8), "nul%00byte", "nul%00byte"},
      {"\xff\x80", "%FF%80", "%FF%80"},
      {"  ", "++", "%20%20"},
      {"(a)[b]{c}!'*,;:@$", "%28a%29%5Bb%5D%7Bc%7D%21%27%2A%2C%3B%3A%40%24",
       "%28a%29%5Bb%5D%7Bc%7D%21%27%2A%2C%3B%3A%40%24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(percentEncoded(c.text, PercentForm::Query), c.query);
    EXPECT_EQ(percentEncoded(c.text, PercentForm::PathSegment), c.path);
    // Each form reads back what it wrote.
    EXPECT_EQ(strictPercentDecoded(c.query, PercentForm::Query), c.text);
    EXPECT_EQ(strictPercentDecoded(c.path, PercentForm::PathSegment), c.text);
  }
}

TEST(PercentDecoded, StrictRefusesWhatLenientKeeps) {
  struct Case {
    std::string text;
    std::optional<std::string> strictQuery;  // nothing: refused
    std::optional<std::string> strictPath;
    std::string lenientQuery;
    std::string lenientPath;
  };
  const Case cases[] = {
      {"My+Mod-1.2.jar", "My Mod-1.2.jar", "My+Mod-1.2.jar", "My Mod-1.2.jar", "My+Mod-1.2.jar"},
      {"a%26b%2Bc.jar", "a&b+c.jar", "a&b+c.jar", "a&b+c.jar", "a&b+c.jar"},
      {"%e6%a8%a1%E7%BB%84.jar", "模组.jar", "模组.jar", "模组.jar", "模组.jar"},
      {"a%00b", std::string("a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3)},
      {"", "", "", "", ""},
      {"a%2", std::nullopt, std::nullopt, "a%2", "a%2"},
      {"100%", std::nullopt, std::nullopt, "100%", "100%"},
      {"a%zz", std::nullopt, std::nullopt, "a%zz", "a%zz"},
      {"a%4g", std::nullopt, std::nullopt, "a%4g", "a%4g"},
      {"%%41+", std::nullopt, std::nullopt, "%A ", "%A+"},
      {"p%40ss%3Aw%rd", std::nullopt, std::nullopt, "p@ss:w%rd", "p@ss:w%rd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(strictPercentDecoded(c.text, PercentForm::Query), c.strictQuery);
    EXPECT_EQ(strictPercentDecoded(c.text, PercentForm::PathSegment), c.strictPath);
    EXPECT_EQ(lenientPercentDecoded(c.text, PercentForm::Query), c.lenientQuery);
    EXPECT_EQ(lenientPercentDecoded(c.text, PercentForm::PathSegment), c.lenientPath);
  }
}

}  // namespace
}  // namespace quorvel
