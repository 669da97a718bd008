// The pauses of a blocked replacement or removal: growing, and adding up
// to the patience exactly, after which the call is given up.
#include "common/in_use_retry.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel {
namespace {

using std::chrono::milliseconds;

TEST(InUsePause, PausesDoubleFromTenMillisecondsAndStopAtThePatience) {
  std::vector<milliseconds::rep> pauses;
  milliseconds total{0};
  for (int retry = 1; retry < 100; ++retry) {
    auto pause = inUsePause(retry);
    if (!pause) break;
    pauses.push_back(pause->count());
    total += *pause;
  }
  EXPECT_EQ(pauses, (std::vector<milliseconds::rep>{10, 20, 40, 80, 160, 320, 640, 730}));
  EXPECT_EQ(total, kInUsePatience);
  EXPECT_FALSE(inUsePause(0));
  EXPECT_FALSE(inUsePause(9));
  EXPECT_FALSE(inUsePause(1000));  // no overflow far past the end
}

}  // namespace
}  // namespace quorvel
