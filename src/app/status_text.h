// status_text.h
//
// The words of the status line shown at a console while mods download or the
// folder is digested (their width: common/display_width.h). Pure functions of
// their arguments; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "sync/download.h"

namespace quorvel::app {

// "512 B", "1.0 KiB", "145.2 MiB", "2.1 GiB": binary units, one decimal
// from KiB up, the unit chosen after rounding (never "1024.0 KiB").
std::string sizeText(std::uint64_t bytes);

// A size per second: "8.4 MiB/s".
std::string rateText(double bytesPerSecond);

// "约 44 秒", "约 3 分 20 秒", "约 2 小时 5 分"; empty when the estimate runs
// past 99 hours (a stalled transfer), is not a number or is negative.
std::string timeLeftText(double seconds);

// Seconds until the download set is complete at `bytesPerSecond`, or none
// while no item has announced its size, when an item came without one, or
// without a rate. Items not yet answered are taken at the mean size of
// those that were.
std::optional<double> downloadSecondsLeft(const sync::DownloadCounts& counts, std::uint64_t items,
                                          double bytesPerSecond);

// "下载中：3/12 个文件，145.2 MiB / 512.0 MiB，8.4 MiB/s，约 44 秒". The total
// is the sum of the sizes announced so far, "?" while none is known or when
// an item came without one; the rate and the time left are left out while
// unknown.
std::string downloadStatusText(const sync::DownloadCounts& counts, std::uint64_t items,
                               std::optional<double> bytesPerSecond);

// "正在计算哈希值：120 个文件，2.1 GiB".
std::string inventoryStatusText(std::uint64_t files, std::uint64_t bytes);

// The console window's title while mods download: "Quorvel - 下载中 3/10".
std::string downloadTitleText(std::uint64_t done, std::uint64_t items);

// The title while the folder is digested: "Quorvel - 计算哈希值 120 个文件".
std::string inventoryTitleText(std::uint64_t files);

// The bytes received over the last few seconds, sampled as time passes.
struct RateWindow {
  struct Sample {
    double Seconds;  // since any fixed start
    std::uint64_t Bytes;
  };
  std::deque<Sample> Samples;  // oldest first, spanning at most kRateSpan
};

inline constexpr double kRateSpan = 5.0;     // seconds the rate is taken over
inline constexpr double kRateAtLeast = 1.0;  // no rate from a shorter span

// Adds a sample and drops those older than the span needs.
void addSample(RateWindow& window, double seconds, std::uint64_t bytes);

// Bytes per second across the window; none until it spans kRateAtLeast.
std::optional<double> bytesPerSecond(const RateWindow& window);

}  // namespace quorvel::app
