// Tests of the UTF-8 <-> UTF-16 conversions the Windows backends rest on:
// exact ones for paths, streaming ones for the console, where a character
// may arrive split between two writes or two reads.
#include "common/utf16.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

const std::string kChinese = "Quorvel配置文件.json";
const std::u16string kChineseWide = u"Quorvel配置文件.json";
// U+1F600 needs a surrogate pair in UTF-16 and four bytes in UTF-8.
const std::string kOutsideBmp = "a\xF0\x9F\x98\x80z";
const std::u16string kOutsideBmpWide = u"a\U0001F600z";

TEST(Utf16, ExactConversionsRoundTrip) {
  EXPECT_EQ(utf8ToUtf16(kChinese), kChineseWide);
  EXPECT_EQ(utf16ToUtf8(kChineseWide), kChinese);
  EXPECT_EQ(utf8ToUtf16(kOutsideBmp), kOutsideBmpWide);
  EXPECT_EQ(utf16ToUtf8(kOutsideBmpWide), kOutsideBmp);
  EXPECT_EQ(utf8ToUtf16(""), u"");
}

TEST(Utf16, MalformedUtf8HasNoExactForm) {
  for (const std::string bad : {"\xFF", "a\xE6\xA8", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(utf8ToUtf16(bad)) << testing::PrintToString(bad);
  }
}

TEST(Utf16, UnpairedSurrogatesBecomeReplacementCharacters) {
  EXPECT_EQ(utf16ToUtf8(std::u16string{u'a', 0xD800}), "a\xEF\xBF\xBD");
  EXPECT_EQ(utf16ToUtf8(std::u16string{0xDC00, u'b'}),
            "\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf16ToUtf8(std::u16string{0xD800, 0xD800, 0xDC00}), "\xEF\xBF\xBD\xF0\x90\x80\x80");
}

// Every way of cutting the text into two writes gives the same characters.
TEST(Utf16, WritesSplitInsideACharacterComeOutWhole) {
  for (const std::string& text : {kChinese, kOutsideBmp, std::string("确认操作？（y/n）：\n")}) {
    const std::u16string whole = *utf8ToUtf16(text);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      Utf8ToUtf16Stream stream;
      std::u16string out = stream.feed(text.substr(0, cut));
      out += stream.feed(text.substr(cut));
      EXPECT_EQ(out, whole) << "cut at byte " << cut;
      EXPECT_FALSE(stream.holdsPartial());
    }
  }
}

TEST(Utf16, ByteByByteWritesComeOutWhole) {
  Utf8ToUtf16Stream stream;
  std::u16string out;
  for (char c : kChinese) out += stream.feed(std::string(1, c));
  EXPECT_EQ(out, kChineseWide);
}

TEST(Utf16, BytesThatCanNeverBeACharacterAreReplacedAtOnce) {
  Utf8ToUtf16Stream stream;
  // A lone continuation byte, an invalid lead byte, and a lead byte cut off
  // by an ASCII byte: each shows as U+FFFD without waiting for more.
  EXPECT_EQ(stream.feed("\x80x\xFFy\xE6z"), u"\uFFFDx\uFFFDy\uFFFDz");
  EXPECT_FALSE(stream.holdsPartial());
  // A first byte that can only start a surrogate's encoding.
  EXPECT_EQ(stream.feed("\xED\xA0"), u"\uFFFD\uFFFD");
  // A held-back start that the next write does not continue.
  EXPECT_EQ(stream.feed("\xE6\xA8"), u"");
  EXPECT_TRUE(stream.holdsPartial());
  EXPECT_EQ(stream.feed("!"), u"\uFFFD\uFFFD!");
}

TEST(Utf16, ReadsSplitInsideASurrogatePairComeOutWhole) {
  for (std::size_t cut = 0; cut <= kOutsideBmpWide.size(); ++cut) {
    Utf16ToUtf8Stream stream;
    std::string out = stream.feed(kOutsideBmpWide.substr(0, cut));
    out += stream.feed(kOutsideBmpWide.substr(cut));
    EXPECT_EQ(out, kOutsideBmp) << "cut at unit " << cut;
  }
  // A typed line with the ideographic space U+3000 after y.
  Utf16ToUtf8Stream stream;
  EXPECT_EQ(stream.feed(u"y\u3000\r\n"), "y\xE3\x80\x80\r\n");
}

}  // namespace
}  // namespace quorvel
