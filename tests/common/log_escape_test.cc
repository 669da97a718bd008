// log_escape_test.cc
//
// The rules against the lines they must give: the access log's as nginx
// logged the same bytes, the event log's with names in UTF-8, the console's
// with only what a terminal acts on escaped; and the cut of long text, which
// never leaves half of an escape or a character.
#include "common/log_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

TEST(LogEscaped, EachRule) {
  struct Case {
    std::string text;
    std::string asciiOnly;
    std::string keepUtf8;
    std::string console;
  };
  const Case cases[] = {
      // What nginx 1.22 logged for these request lines and headers.
      {"GET /a\"b\\c HTTP/1.1", "GET /a\\x22b\\x5Cc HTTP/1.1", "GET /a\\x22b\\x5Cc HTTP/1.1", "GET /a\"b\\c HTTP/1.1"},
      {"GET /\x01\x1f\x7f\x80\xff\xe6\xa8\xa1 HTTP/1.1", "GET /\\x01\\x1F\\x7F\\x80\\xFF\\xE6\\xA8\\xA1 HTTP/1.1",
       "GET /\\x01\\x1F\\x7F\\x80\\xFF模 HTTP/1.1", "GET /\\x01\\x1F\\x7F\\x80\\xFF模 HTTP/1.1"},
      {"GET /tab\there HTTP/1.1", "GET /tab\\x09here HTTP/1.1", "GET /tab\\x09here HTTP/1.1",
       "GET /tab\\x09here HTTP/1.1"},
      {"GET  /two-spaces   HTTP/1.1", "GET  /two-spaces   HTTP/1.1", "GET  /two-spaces   HTTP/1.1",
       "GET  /two-spaces   HTTP/1.1"},
      {"GET /%22q%5C?x=%00 HTTP/1.1", "GET /%22q%5C?x=%00 HTTP/1.1", "GET /%22q%5C?x=%00 HTTP/1.1",
       "GET /%22q%5C?x=%00 HTTP/1.1"},
      {"ua\"\\\x01\xe6\xa8\xa1", "ua\\x22\\x5C\\x01\\xE6\\xA8\\xA1", "ua\\x22\\x5C\\x01模", "ua\"\\\\x01模"},
      {std::string("a\0b", 3), "a\\x00b", "a\\x00b", "a\\x00b"},
      // Names as the event log shows them.
      {"模组 a&b.jar", "\\xE6\\xA8\\xA1\\xE7\\xBB\\x84 a&b.jar", "模组 a&b.jar", "模组 a&b.jar"},
      {"line\nbreak\"\\.jar", "line\\x0Abreak\\x22\\x5C.jar", "line\\x0Abreak\\x22\\x5C.jar", "line\\x0Abreak\"\\.jar"},
      // A sequence cut short, an overlong form, a surrogate: not UTF-8.
      {"bad\xff\xe6\xa8.jar模", "bad\\xFF\\xE6\\xA8.jar\\xE6\\xA8\\xA1", "bad\\xFF\\xE6\\xA8.jar模",
       "bad\\xFF\\xE6\\xA8.jar模"},
      {"\xc0\xaf\xed\xa0\x80", "\\xC0\\xAF\\xED\\xA0\\x80", "\\xC0\\xAF\\xED\\xA0\\x80", "\\xC0\\xAF\\xED\\xA0\\x80"},
      {"\u2028\U0001F600", "\\xE2\\x80\\xA8\\xF0\\x9F\\x98\\x80", "\u2028\U0001F600", "\u2028\U0001F600"},
      // C1 control characters (NEL, CSI) are controls too; a no-break
      // space after them is not.
      {"\u0085\u009B2J\u00A0", "\\xC2\\x85\\xC2\\x9B2J\\xC2\\xA0", "\\xC2\\x85\\xC2\\x9B2J\u00A0",
       "\\xC2\\x85\\xC2\\x9B2J\u00A0"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(logEscaped(c.text, LogEscape::AsciiOnly), c.asciiOnly);
    EXPECT_EQ(logEscaped(c.text, LogEscape::KeepUtf8), c.keepUtf8);
    EXPECT_EQ(logEscaped(c.text, LogEscape::Console), c.console);
  }
}

// What a server or someone on the way may put in a reason phrase, a header
// or a name to drive the player's terminal: forge a line, set the window's
// title, hide what follows. None of it reaches the console as a control.
TEST(LogEscaped, TerminalSequencesReachTheConsoleAsText) {
  struct Case {
    const char* what;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"a forged line over the real one (CSI)", "OK\x1b[1A\x1b[2K\r2026/12/16 05:15:39 下载完成：a.jar",
       "OK\\x1B[1A\\x1B[2K\\x0D2026/12/16 05:15:39 下载完成：a.jar"},
      {"the window's title (OSC ended by BEL)", "Found\x1b]0;已更新\x07", "Found\\x1B]0;已更新\\x07"},
      {"the window's title (OSC ended by ST)", "\x1b]2;t\x1b\\", "\\x1B]2;t\\x1B\\"},
      {"what follows hidden (SGR conceal)", "x\x1b[8m", "x\\x1B[8m"},
      {"a bell", "ding\a", "ding\\x07"},
      {"written over by backspaces", "abc\b\b\bxyz", "abc\\x08\\x08\\x08xyz"},
      {"an 8-bit CSI byte", "\23331m", "\\x9B31m"},  // 0x9B in octal, which ends after three digits
      {"CSI and OSC as C1 characters", "\u009b31m\u009d0;t\u009c", "\\xC2\\x9B31m\\xC2\\x9D0;t\\xC2\\x9C"},
      {"a line end of its own", "a\nb\r\n", "a\\x0Ab\\x0D\\x0A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string shown = logEscaped(c.text, LogEscape::Console);
    EXPECT_EQ(shown, c.shown);
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const auto b = static_cast<unsigned char>(shown[i]);
      EXPECT_TRUE(b >= 0x20 && b != 0x7f) << "byte " << i;
      EXPECT_FALSE(b == 0xc2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) <= 0x9f)
          << "byte " << i;
    }
    EXPECT_EQ(logEscaped(shown, LogEscape::Console), shown) << "escaped again";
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

// An excerpt counts characters of the text, not bytes of either side: a
// character is never split, and an escape counts as the one byte it shows.
TEST(LogExcerpt, FirstCharactersEscapedAndMarkedWhenCut) {
  std::string chinese;
  for (int i = 0; i < 4; ++i) chinese += "模组";
  struct Case {
    std::string what;
    std::string text;
    std::size_t characters;
    std::string excerpt;
  };
  const Case cases[] = {
      {"shorter", "starting\n", 200, "starting\\x0A"},
      {"exactly the count", "abcde", 5, "abcde"},
      {"cut", "abcdef", 5, "abcde..."},
      {"characters of three bytes", chinese, 3, "模组模..."},
      {"a stray byte is one",
       "a\xff\xe6\xa8"
       "b",
       3, "a\\xFF\\xE6..."},
      {"an emoji is one", "\U0001F600xyz", 2, "\U0001F600x..."},
      {"controls count once", "\x1b[2J", 2, "\\x1B[..."},
      {"empty", "", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(logExcerpt(c.text, LogEscape::KeepUtf8, c.characters), c.excerpt);
  }
}

}  // namespace
}  // namespace quorvel
