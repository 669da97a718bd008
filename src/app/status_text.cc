// status_text.cc
//
// The status line's words and their width at a console.
#include "app/status_text.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/text.h"

namespace quorvel::app {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// East Asian Wide and Fullwidth blocks, as consoles draw them.
constexpr std::array<Range, 18> kWide = {{
    {0x1100, 0x115F},   // hangul initial consonants
    {0x2E80, 0x303E},   // CJK radicals, ideographic punctuation ("。", "、", "「")
    {0x3041, 0x33FF},   // kana, bopomofo, CJK compatibility
    {0x3400, 0x4DBF},   // CJK extension A
    {0x4E00, 0x9FFF},   // CJK unified ideographs
    {0xA000, 0xA4CF},   // Yi
    {0xA960, 0xA97F},   // hangul extended A
    {0xAC00, 0xD7A3},   // hangul syllables
    {0xF900, 0xFAFF},   // CJK compatibility ideographs
    {0xFE10, 0xFE19},   // vertical forms
    {0xFE30, 0xFE6F},   // CJK compatibility forms, small forms
    {0xFF00, 0xFF60},   // full-width forms ("：", "，", "（", "）")
    {0xFFE0, 0xFFE6},   // full-width signs
    {0x1F300, 0x1F64F}, // pictographs and emoticons
    {0x1F900, 0x1F9FF}, // supplemental pictographs
    {0x20000, 0x2FFFD}, // CJK extensions B to F
    {0x30000, 0x3FFFD}, // CJK extension G
    {0x3000, 0x3000},   // ideographic space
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

std::string count(std::uint64_t n) { return std::to_string(n); }

}  // namespace

std::string sizeText(std::uint64_t bytes) {
  static constexpr std::array<const char*, 7> kUnits = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return count(bytes) + " B";
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  long long tenths = 0;
  do {
    value /= 1024.0;
    ++unit;
    tenths = std::llround(value * 10.0);
  } while (tenths >= 10240 && unit + 1 < kUnits.size());
  return count(static_cast<std::uint64_t>(tenths / 10)) + "." + count(static_cast<std::uint64_t>(tenths % 10)) + " " +
         kUnits[unit];
}

std::string rateText(double bytesPerSecond) {
  const double rate = std::isfinite(bytesPerSecond) && bytesPerSecond > 0 ? bytesPerSecond : 0.0;
  return sizeText(static_cast<std::uint64_t>(std::llround(std::min(rate, 9.0e18)))) + "/s";
}

std::string timeLeftText(double seconds) {
  constexpr double kLongest = 99.0 * 3600 + 59 * 60 + 59;
  if (!(seconds >= 0) || seconds > kLongest) return {};
  // Never "约 0 秒" while something is still to come.
  const auto n = std::max<long long>(1, std::llround(seconds));
  if (n < 60) return "约 " + std::to_string(n) + " 秒";
  if (n < 3600) return "约 " + std::to_string(n / 60) + " 分 " + std::to_string(n % 60) + " 秒";
  return "约 " + std::to_string(n / 3600) + " 小时 " + std::to_string(n % 3600 / 60) + " 分";
}

std::optional<double> downloadSecondsLeft(const sync::DownloadCounts& counts, std::uint64_t items,
                                          double bytesPerSecond) {
  if (counts.Sized == 0 || counts.Unsized > 0 || !(bytesPerSecond > 0)) return std::nullopt;
  const std::uint64_t answered = counts.Sized + counts.Unanswered;
  const std::uint64_t pending = items > answered ? items - answered : 0;
  const double mean = static_cast<double>(counts.BytesExpected) / static_cast<double>(counts.Sized);
  const double total = static_cast<double>(counts.BytesExpected) + static_cast<double>(pending) * mean;
  const double left = std::max(0.0, total - static_cast<double>(counts.BytesReceived));
  return left / bytesPerSecond;
}

std::string downloadStatusText(const sync::DownloadCounts& counts, std::uint64_t items,
                               std::optional<double> bytesPerSecond) {
  std::string text = "下载中：" + count(counts.Done) + "/" + count(items) + " 个文件，" + sizeText(counts.BytesReceived) +
                     " / ";
  const bool totalKnown = counts.Sized > 0 && counts.Unsized == 0;
  text += totalKnown ? sizeText(counts.BytesExpected) : "?";
  if (bytesPerSecond) {
    text += "，" + rateText(*bytesPerSecond);
    if (auto left = downloadSecondsLeft(counts, items, *bytesPerSecond)) {
      if (std::string words = timeLeftText(*left); !words.empty()) text += "，" + words;
    }
  }
  return text;
}

std::string inventoryStatusText(std::uint64_t files, std::uint64_t bytes) {
  return "正在计算哈希值：" + count(files) + " 个文件，" + sizeText(bytes);
}

std::string downloadTitleText(std::uint64_t done, std::uint64_t items) {
  return "Quorvel - 下载中 " + count(done) + "/" + count(items);
}

std::string inventoryTitleText(std::uint64_t files) { return "Quorvel - 计算哈希值 " + count(files) + " 个文件"; }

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

void addSample(RateWindow& window, double seconds, std::uint64_t bytes) {
  window.Samples.push_back({seconds, bytes});
  while (seconds - window.Samples.front().Seconds > kRateSpan) window.Samples.pop_front();
}

std::optional<double> bytesPerSecond(const RateWindow& window) {
  if (window.Samples.size() < 2) return std::nullopt;
  const auto& first = window.Samples.front();
  const auto& last = window.Samples.back();
  const double span = last.Seconds - first.Seconds;
  if (span < kRateAtLeast) return std::nullopt;
  const std::uint64_t bytes = last.Bytes > first.Bytes ? last.Bytes - first.Bytes : 0;
  return static_cast<double>(bytes) / span;
}

}  // namespace quorvel::app
