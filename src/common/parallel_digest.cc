// parallel_digest.cc
//
// The pool behind digestInParallel: threads take the next index from one
// counter, so items start in order, and a failure lowers the index past which
// nothing more is started.
#include "common/parallel_digest.h"

#include <algorithm>
#include <thread>

namespace quorvel {

unsigned defaultDigestThreads() {
  // 0 when the platform cannot tell.
  return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

namespace detail {

std::size_t runInOrder(std::size_t count, const ParallelDigestOptions& options,
                       const std::function<bool(std::size_t, const DigestTask&)>& run) {
  DigestRun state;
  state.progress = options.Progress;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      // Past a failure nothing is started: its result would be dropped.
      if (i >= count || i > state.firstFailed.load()) return;
      const bool ok = run(i, DigestTask(i, state));
      if (state.progress != nullptr) state.progress->Files.fetch_add(1, std::memory_order_relaxed);
      if (!ok && options.StopAtFirstFailure) {
        std::size_t seen = state.firstFailed.load();
        while (i < seen && !state.firstFailed.compare_exchange_weak(seen, i)) {
        }
      }
    }
  };

  const unsigned wanted = options.Threads == 0 ? defaultDigestThreads() : options.Threads;
  const std::size_t threads = std::min<std::size_t>(wanted, count);
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
  }  // joined here: every item started has finished

  const std::size_t first = state.firstFailed.load();
  return first == DigestRun::kNone ? count : first + 1;
}

}  // namespace detail
}  // namespace quorvel
