// Tests of digestInParallel with made-up digests whose timing the tests
// arrange: items wait for each other through flags, so the order in which
// things happen is forced rather than hoped for.
#include "common/parallel_digest.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Waits until `flag` is set; false after 10 s (the test then fails instead of hanging).
bool waitFor(const std::atomic<bool>& flag) {
  for (auto until = std::chrono::steady_clock::now() + 10s; !flag.load();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

std::vector<int> indices(int count) {
  std::vector<int> items;
  for (int i = 0; i < count; ++i) items.push_back(i);
  return items;
}

ParallelDigestOptions withThreads(unsigned threads, bool stop = true) {
  ParallelDigestOptions options;
  options.Threads = threads;
  options.StopAtFirstFailure = stop;
  return options;
}

TEST(DigestInParallel, ResultsInItemOrderWithAtMostThreadsInFlight) {
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    for (bool stop : {true, false}) {
      std::atomic<int> inFlight{0}, mostInFlight{0};
      auto got = digestInParallel(
          indices(300),
          [&](int i, const DigestTask&) -> Result<std::string> {
            int now = ++inFlight;
            for (int seen = mostInFlight.load(); now > seen && !mostInFlight.compare_exchange_weak(seen, now);) {
            }
            if (i % 7 == 0) std::this_thread::sleep_for(200us);  // uneven work, so items finish out of order
            --inFlight;
            return std::to_string(i * i);
          },
          withThreads(threads, stop));
      ASSERT_EQ(got.size(), 300u) << threads;
      for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(got[i].ok()) << i;
        EXPECT_EQ(*got[i], std::to_string(i * i)) << "threads " << threads << ", item " << i;
      }
      EXPECT_LE(mostInFlight.load(), static_cast<int>(threads));
    }
  }
}

TEST(DigestInParallel, SeveralItemsAreInFlightAtOnce) {
  // Items 0 and 1 each finish only once the other has started.
  std::array<std::atomic<bool>, 2> started{};
  auto got = digestInParallel(
      indices(2),
      [&](int i, const DigestTask&) -> Result<int> {
        started[i] = true;
        if (!waitFor(started[1 - i])) return fail("item " + std::to_string(i) + " ran alone");
        return i;
      },
      withThreads(2));
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) EXPECT_TRUE(r.ok()) << r.error().message;
}

TEST(DigestInParallel, FirstFailureInItemOrderWinsWhateverFailsFirstInTime) {
  // Item 3 fails at once; item 1 fails only after that, and item 0 succeeds
  // later still. The outcome is item 0's success, then item 1's failure.
  for (unsigned threads : {3u, 4u, 8u}) {
    for (int round = 0; round < 20; ++round) {
      std::atomic<bool> threeFailed{false}, oneFailed{false};
      auto got = digestInParallel(
          indices(6),
          [&](int i, const DigestTask&) -> Result<int> {
            switch (i) {
              case 0:
                if (!waitFor(oneFailed)) return fail("item 1 never failed");
                std::this_thread::sleep_for(1ms);
                return 0;
              case 1:
                if (!waitFor(threeFailed)) return fail("item 3 never failed");
                oneFailed = true;
                return fail("item 1");
              case 3: threeFailed = true; return fail("item 3");
              default: return i;
            }
          },
          withThreads(threads));
      ASSERT_EQ(got.size(), 2u) << "threads " << threads;
      ASSERT_TRUE(got[0].ok()) << got[0].error().message;
      EXPECT_EQ(*got[0], 0);
      ASSERT_FALSE(got[1].ok());
      EXPECT_EQ(got[1].error().message, "item 1");
    }
  }
}

TEST(DigestInParallel, AfterAFailureNothingStartsAndItemsInFlightAreToldToStop) {
  // Item 0 fails once item 1 is under way; item 1 goes on until told to stop.
  std::atomic<bool> oneStarted{false}, oneToldToStop{false};
  std::atomic<int> laterStarted{0};
  auto got = digestInParallel(
      indices(1000),
      [&](int i, const DigestTask& task) -> Result<int> {
        if (i == 0) return fail(waitFor(oneStarted) ? "item 0" : "item 1 never started");
        if (i == 1) {
          oneStarted = true;
          for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            if (!task.proceed(0)) {
              oneToldToStop = true;
              return fail("item 1 stopped");
            }
            std::this_thread::sleep_for(100us);
          }
          return 1;
        }
        ++laterStarted;
        return i;
      },
      withThreads(2));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error().message, "item 0");
  EXPECT_TRUE(oneToldToStop.load());
  EXPECT_EQ(laterStarted.load(), 0);
}

TEST(DigestInParallel, WithoutStoppingEveryItemRunsAndFailuresStayInPlace) {
  DigestProgress progress;
  ParallelDigestOptions options = withThreads(4, /*stop=*/false);
  options.Progress = &progress;
  auto got = digestInParallel(
      indices(50),
      [&](int i, const DigestTask& task) -> Result<int> {
        // Told to go on even after failures: nothing is dropped in this mode.
        if (!task.proceed(static_cast<std::size_t>(i))) return fail("told to stop");
        if (i % 10 == 3) return fail("item " + std::to_string(i));
        return i;
      },
      options);
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    if (i % 10 == 3) {
      ASSERT_FALSE(got[i].ok()) << i;
      EXPECT_EQ(got[i].error().message, "item " + std::to_string(i));
    } else {
      ASSERT_TRUE(got[i].ok()) << i << ": " << got[i].error().message;
      EXPECT_EQ(*got[i], i);
    }
  }
  EXPECT_EQ(progress.Files.load(), 50u);
  EXPECT_EQ(progress.Bytes.load(), 49u * 50u / 2u);
}

TEST(DigestInParallel, OneThreadIsTheCallersAndNoItemsStartNone) {
  const auto caller = std::this_thread::get_id();
  std::set<std::thread::id> ran;
  auto got = digestInParallel(
      indices(20),
      [&](int i, const DigestTask&) -> Result<int> {
        ran.insert(std::this_thread::get_id());  // one thread only: no lock needed
        return i;
      },
      withThreads(1));
  EXPECT_EQ(got.size(), 20u);
  EXPECT_EQ(ran, std::set<std::thread::id>{caller});

  bool called = false;
  auto none = digestInParallel(std::vector<int>{}, [&](int, const DigestTask&) -> Result<int> {
    called = true;
    return 0;
  });
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace quorvel
