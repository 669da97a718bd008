// The system clock: the wall time in nanoseconds since the epoch, as the C
// library tells the time, and a steady time that a sleep moves on by at
// least its length.
#include "common/clock.h"

#include <gtest/gtest.h>

#include <ctime>

namespace quorvel {
namespace {

constexpr std::int64_t kSecondNs = 1'000'000'000;

TEST(SystemClock, WallTimeIsNanosecondsSinceTheEpochAndSleepsMoveSteadyTimeOn) {
  Clock& clock = systemClock();
  const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
  const std::int64_t wall = clock.wallNs();
  const std::int64_t after = static_cast<std::int64_t>(std::time(nullptr));
  EXPECT_GE(wall, before * kSecondNs);
  EXPECT_LT(wall, (after + 1) * kSecondNs);

  const std::int64_t start = clock.steadyNs();
  clock.sleepNs(20'000'000);
  clock.sleepNs(-kSecondNs);  // nothing to wait for
  EXPECT_GE(clock.steadyNs() - start, 20'000'000);
}

}  // namespace
}  // namespace quorvel
