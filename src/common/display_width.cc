// display_width.cc
//
// Widths by ranges of code points, as consoles draw them.
#include "common/display_width.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/text.h"

namespace quorvel {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// East Asian Wide and Fullwidth blocks, as consoles draw them.
constexpr std::array<Range, 18> kWide = {{
    {0x1100, 0x115F},    // hangul initial consonants
    {0x2E80, 0x303E},    // CJK radicals, ideographic punctuation ("。", "、", "「")
    {0x3041, 0x33FF},    // kana, bopomofo, CJK compatibility
    {0x3400, 0x4DBF},    // CJK extension A
    {0x4E00, 0x9FFF},    // CJK unified ideographs
    {0xA000, 0xA4CF},    // Yi
    {0xA960, 0xA97F},    // hangul extended A
    {0xAC00, 0xD7A3},    // hangul syllables
    {0xF900, 0xFAFF},    // CJK compatibility ideographs
    {0xFE10, 0xFE19},    // vertical forms
    {0xFE30, 0xFE6F},    // CJK compatibility forms, small forms
    {0xFF00, 0xFF60},    // full-width forms ("：", "，", "（", "）")
    {0xFFE0, 0xFFE6},    // full-width signs
    {0x1F300, 0x1F64F},  // pictographs and emoticons
    {0x1F900, 0x1F9FF},  // supplemental pictographs
    {0x20000, 0x2FFFD},  // CJK extensions B to F
    {0x30000, 0x3FFFD},  // CJK extension G
    {0x3000, 0x3000},    // ideographic space
}};

constexpr std::array<Range, 6> kZeroWidth = {{
    {0x0300, 0x036F},  // combining diacritical marks
    {0x200B, 0x200F},  // zero-width space, joiners, direction marks
    {0x2060, 0x2064},  // word joiner, invisible operators
    {0x20D0, 0x20FF},  // combining marks for symbols
    {0xFE00, 0xFE0F},  // variation selectors
    {0xFE20, 0xFE2F},  // combining half marks
}};

template <std::size_t N>
bool inRanges(const std::array<Range, N>& ranges, char32_t cp) {
  return std::any_of(ranges.begin(), ranges.end(), [cp](const Range& r) { return cp >= r.first && cp <= r.last; });
}

std::size_t columnsOf(char32_t cp) {
  if (inRanges(kZeroWidth, cp)) return 0;
  return inRanges(kWide, cp) ? 2 : 1;
}

// The length and width of the character at the start of `text` (not empty).
std::pair<std::size_t, std::size_t> nextCharacter(std::string_view text) {
  char32_t cp = 0;
  std::size_t length = decodeUtf8(text, cp);
  if (length == 0) return {1, 1};
  return {length, columnsOf(cp)};
}

}  // namespace

std::size_t displayWidth(std::string_view text) {
  std::size_t columns = 0;
  while (!text.empty()) {
    auto [length, width] = nextCharacter(text);
    columns += width;
    text.remove_prefix(length);
  }
  return columns;
}

std::string fitToColumns(std::string_view text, std::size_t columns) {
  std::size_t used = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    auto [length, width] = nextCharacter(text.substr(end));
    if (used + width > columns) break;
    used += width;
    end += length;
  }
  return std::string(text.substr(0, end));
}

}  // namespace quorvel
