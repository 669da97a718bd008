// status_text.cc
//
// The status line's words.
#include "app/status_text.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace quorvel::app {
namespace {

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
  std::string text =
      "下载中：" + count(counts.Done) + "/" + count(items) + " 个文件，" + sizeText(counts.BytesReceived) + " / ";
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
