// The download queue's bounded queue with real threads: items come out in
// order and exactly once, a producer never runs more than the room ahead,
// and close wakes everyone waiting.
#include "sync/bounded_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

namespace quorvel::sync {
namespace {

TEST(BoundedQueue, TakesInPutOrderAndDrainsAfterClose) {
  BoundedQueue<int> queue(10);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(queue.put(i));
  queue.close();
  EXPECT_FALSE(queue.put(6)) << "a closed queue takes nothing more";
  for (int i = 1; i <= 5; ++i) {
    auto item = queue.take();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(*item, i);
  }
  EXPECT_FALSE(queue.take().has_value());
  EXPECT_FALSE(queue.take().has_value()) << "the end is seen again by later takers";
}

TEST(BoundedQueue, ProducerNeverRunsMoreThanTheRoomAhead) {
  constexpr int kRoom = 3;
  constexpr int kItems = 200;
  BoundedQueue<int> queue(kRoom);
  std::atomic<int> putsDone{0};
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) {
      if (!queue.put(i)) {
        ADD_FAILURE() << "put " << i << " refused on an open queue";
        break;
      }
      putsDone.store(i + 1);
    }
    queue.close();
  });
  int taken = 0;
  int aheadMost = 0;
  while (auto item = queue.take()) {
    EXPECT_EQ(*item, taken);
    ++taken;
    // Whatever has been put is either taken already or waiting in the room.
    int ahead = putsDone.load() - taken;
    aheadMost = std::max(aheadMost, ahead);
    EXPECT_LE(ahead, kRoom);
    if (taken % 10 == 0) std::this_thread::yield();
  }
  producer.join();
  EXPECT_EQ(taken, kItems);
  EXPECT_LE(aheadMost, kRoom);
}

TEST(BoundedQueue, CloseWakesWaitingTakersAndPutters) {
  BoundedQueue<int> queue(1);
  std::vector<std::thread> takers;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    takers.emplace_back([&] {
      while (queue.take()) {
      }
      ended.fetch_add(1);
    });
  }
  queue.close();
  for (auto& t : takers) t.join();
  EXPECT_EQ(ended.load(), 3);

  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.put(1));
  bool putResult = true;
  std::thread putter([&] { putResult = full.put(2); });
  full.close();
  putter.join();
  EXPECT_FALSE(putResult) << "a put waiting for room gives up when the queue closes";
  EXPECT_EQ(full.take().value_or(-1), 1) << "what was put before close is still taken";
  EXPECT_FALSE(full.take().has_value());
}

TEST(BoundedQueue, ManyTakersShareTheItemsExactlyOnce) {
  constexpr int kItems = 2000;
  BoundedQueue<int> queue(10);
  std::vector<std::vector<int>> seen(4);
  std::vector<std::thread> takers;
  for (auto& mine : seen) {
    takers.emplace_back([&queue, &mine] {
      while (auto item = queue.take()) mine.push_back(*item);
    });
  }
  for (int i = 0; i < kItems; ++i) ASSERT_TRUE(queue.put(i));
  queue.close();
  for (auto& t : takers) t.join();

  std::vector<int> all;
  for (const auto& mine : seen) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end())) << "each taker sees items in put order";
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<int> expected(kItems);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(all, expected);
}

}  // namespace
}  // namespace quorvel::sync
