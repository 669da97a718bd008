// The local-time module: the date-and-time text, and local times that agree
// with their own offset from UTC, now and at chosen instants, in whatever
// zone the test runs in (CTest sets one, and its rules are checked when the
// test knows them).
#include "common/local_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

namespace quorvel {
namespace {

// The instant `t` names, read as if its fields were UTC, less its offset.
std::int64_t secondsSinceEpoch(const LocalTime& t) {
  using namespace std::chrono;
  const sys_days day{year{t.Year} / month{static_cast<unsigned>(t.Month)} / static_cast<unsigned>(t.Day)};
  return day.time_since_epoch().count() * 86400LL + t.Hour * 3600 + t.Minute * 60 + t.Second - t.UtcOffsetSeconds;
}

TEST(DateTimeText, ZeroPaddedWithTheSeparatorAsked) {
  EXPECT_EQ(dateTimeText({2026, 12, 17, 15, 28, 7, 3600}, '/'), "2026/12/17 15:28:07");
  EXPECT_EQ(dateTimeText({2026, 12, 17, 15, 28, 7, 3600}, '-'), "2026-12-17 15:28:07");
  EXPECT_EQ(dateTimeText({2027, 1, 2, 3, 4, 5, 0}, '-'), "2027-01-02 03:04:05");
}

TEST(LocalTime, FieldsAndOffsetNameTheInstantAsked) {
  const char* tz = std::getenv("TZ");
  const std::string zone = tz != nullptr ? tz : "";
  struct Case {
    std::int64_t at;
    const char* what;
    int shanghaiOffset;
    int berlinOffset;
  };
  const Case cases[] = {
      {1797482400, "2026-12-17T04:40:00Z, winter", 8 * 3600, 3600},
      {1815782399, "2027-07-16T23:59:59Z, summer, the day changes east of UTC", 8 * 3600, 2 * 3600},
      {1835481599, "2028-02-29T23:59:59Z, a leap day's last second", 8 * 3600, 3600},
      {0, "the epoch", 8 * 3600, 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " in TZ=" + zone);
    const LocalTime t = localTimeAt(c.at);
    EXPECT_EQ(secondsSinceEpoch(t), c.at);
    EXPECT_GE(t.Month, 1);
    EXPECT_LE(t.Month, 12);
    if (zone == "Asia/Shanghai") {
      EXPECT_EQ(t.UtcOffsetSeconds, c.shanghaiOffset);
    } else if (zone == "Europe/Berlin") {
      EXPECT_EQ(t.UtcOffsetSeconds, c.berlinOffset);
    }
  }
}

TEST(LocalTime, NowIsTheLocalTimeAtThisSecond) {
  // Read between two looks at the clock: it is the local time at one of them.
  const std::int64_t before = std::time(nullptr);
  const LocalTime now = localTimeNow();
  const std::int64_t after = std::time(nullptr);
  const std::int64_t at = secondsSinceEpoch(now);
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  const LocalTime same = localTimeAt(at);
  EXPECT_EQ(dateTimeText(same, '-'), dateTimeText(now, '-'));
  EXPECT_EQ(same.UtcOffsetSeconds, now.UtcOffsetSeconds);
}

}  // namespace
}  // namespace quorvel
