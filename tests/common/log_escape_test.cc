// log_escape_test.cc
//
// Both rules against the lines they must give: the access log's as nginx
// logged the same bytes, the event log's with names in UTF-8; and the cut of
// long text, which never leaves half of an escape or a character.
#include "common/log_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

TEST(LogEscaped, BothRules) {
  struct Case {
    std::string text;
    std::string asciiOnly;
    std::string keepUtf8;
  };
  const Case cases[] = {
      // What nginx 1.22 logged for these request lines and headers.
      {"GET /a\"b\\c HTTP/1.1", "GET /a\\x22b\\x5Cc HTTP/1.1", "GET /a\\x22b\\x5Cc HTTP/1.1"},
      {"GET /\x01\x1f\x7f\x80\xff\xe6\xa8\xa1 HTTP/1.1", "GET /\\x01\\x1F\\x7F\\x80\\xFF\\xE6\\xA8\\xA1 HTTP/1.1",
       "GET /\\x01\\x1F\\x7F\\x80\\xFF模 HTTP/1.1"},
      {"GET /tab\there HTTP/1.1", "GET /tab\\x09here HTTP/1.1", "GET /tab\\x09here HTTP/1.1"},
      {"GET  /two-spaces   HTTP/1.1", "GET  /two-spaces   HTTP/1.1", "GET  /two-spaces   HTTP/1.1"},
      {"GET /%22q%5C?x=%00 HTTP/1.1", "GET /%22q%5C?x=%00 HTTP/1.1", "GET /%22q%5C?x=%00 HTTP/1.1"},
      {"ua\"\\\x01\xe6\xa8\xa1", "ua\\x22\\x5C\\x01\\xE6\\xA8\\xA1", "ua\\x22\\x5C\\x01模"},
      {std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
      // Names as the event log shows them.
      {"模组 a&b.jar", "\\xE6\\xA8\\xA1\\xE7\\xBB\\x84 a&b.jar", "模组 a&b.jar"},
      {"line\nbreak\"\\.jar", "line\\x0Abreak\\x22\\x5C.jar", "line\\x0Abreak\\x22\\x5C.jar"},
      // A sequence cut short, an overlong form, a surrogate: not UTF-8.
      {"bad\xff\xe6\xa8.jar模", "bad\\xFF\\xE6\\xA8.jar\\xE6\\xA8\\xA1", "bad\\xFF\\xE6\\xA8.jar模"},
      {"\xc0\xaf\xed\xa0\x80", "\\xC0\\xAF\\xED\\xA0\\x80", "\\xC0\\xAF\\xED\\xA0\\x80"},
      {"\u2028\U0001F600", "\\xE2\\x80\\xA8\\xF0\\x9F\\x98\\x80", "\u2028\U0001F600"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(logEscaped(c.text, LogEscape::AsciiOnly), c.asciiOnly);
    EXPECT_EQ(logEscaped(c.text, LogEscape::KeepUtf8), c.keepUtf8);
  }
}

TEST(LogEscaped, LongTextIsCutBetweenEscapesAndCharacters) {
  // 10 bytes of "a" then escapes: the cut never leaves half of one.
  const std::string quotes = std::string(10, 'a') + "\"\"\"\"";  // escaped: 10 + 16 bytes
  // 4 bytes of "a" then characters of three bytes each, kept whole or left out.
  const std::string wide = "aaaa模组模组";  // 4 + 12 bytes
  struct Case {
    const std::string& text;
    LogEscape rule;
    std::size_t limit;
    std::string logged;
  };
  const Case cases[] = {
      {quotes, LogEscape::AsciiOnly, 26, "aaaaaaaaaa\\x22\\x22\\x22\\x22"},  // fits exactly: not cut
      {quotes, LogEscape::AsciiOnly, 25, "aaaaaaaaaa\\x22\\x22\\x22..."},    // room 22: after the third escape
      {quotes, LogEscape::AsciiOnly, 20, "aaaaaaaaaa\\x22..."},              // room 17, inside the second: back to 14
      {quotes, LogEscape::AsciiOnly, 17, "aaaaaaaaaa\\x22..."},              // room 14: after the first
      {quotes, LogEscape::AsciiOnly, 16, "aaaaaaaaaa..."},                   // room 13, inside the first: back to 10
      {quotes, LogEscape::AsciiOnly, 13, "aaaaaaaaaa..."},
      {quotes, LogEscape::AsciiOnly, 12, "aaaaaaaaa..."},
      {quotes, LogEscape::KeepUtf8, 20, "aaaaaaaaaa\\x22..."},
      {quotes, LogEscape::AsciiOnly, 2, "..."},  // no room at all: only the mark
      {wide, LogEscape::KeepUtf8, 16, "aaaa模组模组"},
      {wide, LogEscape::KeepUtf8, 15, "aaaa模组..."},         // room 12, inside the third character: back to 10
      {wide, LogEscape::KeepUtf8, 13, "aaaa模组..."},         // room 10: after the second
      {wide, LogEscape::KeepUtf8, 12, "aaaa模..."},           // room 9, inside the second: back to 7
      {wide, LogEscape::AsciiOnly, 16, "aaaa\\xE6\\xA8..."},  // room 13, inside an escape: back to 12
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " in " + std::to_string(c.limit));
    const std::string logged = logEscaped(c.text, c.rule, c.limit);
    EXPECT_EQ(logged, c.logged);
    if (c.limit >= 3) {
      EXPECT_LE(logged.size(), c.limit);
    }
  }
}

}  // namespace
}  // namespace quorvel
