// parallel_digest.h
//
// Digests a list of items (files, as a rule) on a small pool of threads and
// hands back what one thread going through them in order would: the results
// in the items' order and, when failures stop the run, the first failure in
// that order, returned only once every item before it is done, so the outcome
// never depends on timing. Each thread works on one item at a time, so memory
// stays at the items in flight times what one digest holds, however many
// items there are.
//
// Thread rules: the call blocks until every thread it started has ended; the
// calling thread digests too. The per-item function is called from several
// threads at once, each call with its own item, and keeps its own state (its
// own Sha256) per call. A DigestProgress may be read from any thread while the
// call runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvel {

// One thread per core, at most 8, at least 1. Each thread has one file in
// flight: few enough for a disk that seeks, enough to keep 8 cores busy.
unsigned defaultDigestThreads();

// Counters for showing progress while a call runs.
struct DigestProgress {
  std::atomic<std::uint64_t> Files{0};  // items finished
  std::atomic<std::uint64_t> Bytes{0};  // bytes reported through DigestTask::proceed
};

struct ParallelDigestOptions {
  unsigned Threads = 0;  // at most this many items at once; 0: defaultDigestThreads()
  // When an item fails, start no item after it, and tell those in flight
  // that their results are no longer wanted (see DigestTask::proceed).
  bool StopAtFirstFailure = true;
  DigestProgress* Progress = nullptr;  // may be null
};

namespace detail {
struct DigestRun {
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::atomic<std::size_t> firstFailed{kNone};  // only ever lowered
  DigestProgress* progress = nullptr;
};
}  // namespace detail

// Handed to the per-item function beside its item.
class DigestTask {
 public:
  DigestTask(std::size_t index, detail::DigestRun& run) : index_(index), run_(&run) {}

  // Counts `bytes` more digested towards the progress, and tells whether the
  // item's result is still wanted: false once an item before it has failed,
  // and then the function should return at once (its result is dropped).
  bool proceed(std::size_t bytes) const {
    if (run_->progress != nullptr) run_->progress->Bytes.fetch_add(bytes, std::memory_order_relaxed);
    return index_ <= run_->firstFailed.load(std::memory_order_relaxed);
  }

 private:
  std::size_t index_;
  detail::DigestRun* run_;
};

namespace detail {
// Calls `run` for each index, started in ascending order, on up to
// options.Threads threads; `run` returns false when its item failed. Returns
// how many leading results count: all of them, or up to and including the
// first failed item when failures stop the run.
std::size_t runInOrder(std::size_t count, const ParallelDigestOptions& options,
                       const std::function<bool(std::size_t, const DigestTask&)>& run);
}  // namespace detail

// Calls `digest(item, task)` for every item, returning a Result each, and
// gives back the results in the items' order. With StopAtFirstFailure the
// list ends at the first failure in item order (every result before it is a
// success); otherwise it holds one result per item.
template <typename Item, typename DigestFn>
auto digestInParallel(const std::vector<Item>& items, DigestFn&& digest, const ParallelDigestOptions& options = {})
    -> std::vector<std::invoke_result_t<DigestFn&, const Item&, const DigestTask&>> {
  using Outcome = std::invoke_result_t<DigestFn&, const Item&, const DigestTask&>;
  // One slot per item, each written by the one thread that digests it.
  std::vector<std::optional<Outcome>> slots(items.size());
  const std::size_t counted = detail::runInOrder(items.size(), options, [&](std::size_t i, const DigestTask& task) {
    slots[i].emplace(digest(items[i], task));
    return slots[i]->ok();
  });
  std::vector<Outcome> results;
  results.reserve(counted);
  for (std::size_t i = 0; i < counted; ++i) results.push_back(std::move(*slots[i]));
  return results;
}

}  // namespace quorvel
