// The status line's words, as tables.
#include "app/status_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quorvel::app {
namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::uint64_t kGiB = 1024 * kMiB;

TEST(StatusText, Sizes) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048524, "1023.9 KiB"},  // 1023.949 KiB
      {1048525, "1.0 MiB"},     // 1023.950 KiB rounds to 1024.0: the next unit
      {kMiB - 1, "1.0 MiB"},
      {152253235, "145.2 MiB"},
      {512 * kMiB, "512.0 MiB"},
      {2254857830, "2.1 GiB"},
      {5 * 1024 * kGiB, "5.0 TiB"},
      {std::numeric_limits<std::uint64_t>::max(), "16.0 EiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(sizeText(bytes), text) << bytes;
}

TEST(StatusText, Rates) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0 B/s"},  {512.4, "512 B/s"},      {8.4 * kMiB, "8.4 MiB/s"},
      {-5, "0 B/s"}, {std::nan(""), "0 B/s"}, {std::numeric_limits<double>::infinity(), "0 B/s"},
  };
  for (const auto& [rate, text] : cases) EXPECT_EQ(rateText(rate), text) << rate;
}

TEST(StatusText, TimeLeft) {
  const double hour = 3600;
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "约 1 秒"},  // something is still to come
      {0.4, "约 1 秒"},
      {44, "约 44 秒"},
      {59.4, "约 59 秒"},
      {59.6, "约 1 分 0 秒"},
      {200, "约 3 分 20 秒"},
      {hour - 1, "约 59 分 59 秒"},
      {hour, "约 1 小时 0 分"},
      {2 * hour + 5 * 60 + 29, "约 2 小时 5 分"},
      {99 * hour + 59 * 60 + 59, "约 99 小时 59 分"},
      {100 * hour, ""},  // a stalled transfer's estimate says nothing
      {-1, ""},
      {std::nan(""), ""},
      {std::numeric_limits<double>::infinity(), ""},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(timeLeftText(seconds), text) << seconds;
}

TEST(StatusText, DownloadLine) {
  struct Case {
    const char* name;
    sync::DownloadCounts counts;  // Done, Sized, Unsized, Unanswered, BytesExpected, BytesReceived
    std::uint64_t items;
    std::optional<double> rate;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"nothing answered yet", {}, 12, std::nullopt, "下载中：0/12 个文件，0 B / ?"},
      {"the rate not known yet",
       {0, 2, 0, 0, 20 * kMiB, 1 * kMiB},
       2,
       std::nullopt,
       "下载中：0/2 个文件，1.0 MiB / 20.0 MiB"},
      {"every size known",
       {3, 12, 0, 0, 512 * kMiB, 152253235},
       12,
       8.4 * kMiB,
       "下载中：3/12 个文件，145.2 MiB / 512.0 MiB，8.4 MiB/s，约 44 秒"},
      // Two items still to answer count at the mean size of the two that
      // did: 40 MiB in all, 35 MiB left at 1 MiB/s.
      {"items not answered yet",
       {0, 2, 0, 0, 20 * kMiB, 5 * kMiB},
       4,
       1.0 * kMiB,
       "下载中：0/4 个文件，5.0 MiB / 20.0 MiB，1.0 MiB/s，约 35 秒"},
      // One of them failed before its body: only one is still to come.
      {"an item failed unanswered",
       {1, 2, 0, 1, 20 * kMiB, 5 * kMiB},
       4,
       1.0 * kMiB,
       "下载中：1/4 个文件，5.0 MiB / 20.0 MiB，1.0 MiB/s，约 25 秒"},
      {"an item without a length",
       {1, 1, 1, 0, 2 * kMiB, 3 * kMiB},
       3,
       1.0 * kMiB,
       "下载中：1/3 个文件，3.0 MiB / ?，1.0 MiB/s"},
      {"stalled", {0, 1, 0, 0, 2 * kMiB, 1 * kMiB}, 1, 0.0, "下载中：0/1 个文件，1.0 MiB / 2.0 MiB，0 B/s"},
      {"a trickle: no estimate past 99 hours",
       {0, 1, 0, 0, kGiB, 0},
       1,
       1.0,
       "下载中：0/1 个文件，0 B / 1.0 GiB，1 B/s"},
      // The counters are read one by one, so received may run ahead.
      {"received read after expected",
       {0, 1, 0, 0, kMiB, kMiB + 10},
       1,
       1.0 * kMiB,
       "下载中：0/1 个文件，1.0 MiB / 1.0 MiB，1.0 MiB/s，约 1 秒"},
  };
  for (const auto& c : cases) EXPECT_EQ(downloadStatusText(c.counts, c.items, c.rate), c.text) << c.name;
}

TEST(StatusText, InventoryLine) {
  EXPECT_EQ(inventoryStatusText(120, 2254857830), "正在计算哈希值：120 个文件，2.1 GiB");
  EXPECT_EQ(inventoryStatusText(0, 0), "正在计算哈希值：0 个文件，0 B");
}

TEST(RateWindow, RateOverTheLastFewSeconds) {
  RateWindow window;
  EXPECT_FALSE(bytesPerSecond(window));
  addSample(window, 0.0, 0);
  EXPECT_FALSE(bytesPerSecond(window));
  addSample(window, 0.5, 1000);
  EXPECT_FALSE(bytesPerSecond(window)) << "half a second is too short to tell";
  addSample(window, 2.0, 3000);
  ASSERT_TRUE(bytesPerSecond(window));
  EXPECT_DOUBLE_EQ(*bytesPerSecond(window), 1500.0);
}

TEST(RateWindow, OldSamplesNoLongerCount) {
  // Idle for five seconds, then 1000 B/s: after five more seconds the rate
  // is 1000 B/s, not the 500 B/s of the whole ten.
  RateWindow window;
  for (int t = 0; t <= 5; ++t) addSample(window, t, 0);
  for (int t = 6; t <= 10; ++t) addSample(window, t, static_cast<std::uint64_t>(t - 5) * 1000);
  ASSERT_TRUE(bytesPerSecond(window));
  EXPECT_DOUBLE_EQ(*bytesPerSecond(window), 1000.0);
  EXPECT_LE(window.Samples.back().Seconds - window.Samples.front().Seconds, kRateSpan);
}

TEST(RateWindow, CounterThatFellBackIsNoRateBelowZero) {
  RateWindow window;
  addSample(window, 0.0, 5000);
  addSample(window, 2.0, 1000);
  ASSERT_TRUE(bytesPerSecond(window));
  EXPECT_EQ(*bytesPerSecond(window), 0.0);
}

}  // namespace
}  // namespace quorvel::app
