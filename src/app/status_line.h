// status_line.h
//
// The status line shown at the console while a long stage runs. A thread of
// its own asks for the line's text about five times a second and redraws the
// line when the text changed, so the stage's own threads do nothing but bump
// counters. Where the console cannot show a status line (standard error
// redirected), no thread starts and nothing at all is written. A StatusLine
// is made and destroyed on one thread; its text function runs on the line's
// own thread only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "app/console.h"
#include "common/parallel_digest.h"
#include "sync/download.h"

namespace quorvel::app {

inline constexpr std::chrono::milliseconds kStatusPeriod{200};
// A shorter inventory is over before a line would help anyone.
inline constexpr std::chrono::milliseconds kInventoryStatusDelay{500};

class StatusLine {
 public:
  using Clock = std::chrono::steady_clock;
  // The line's text, given the time since the StatusLine was made.
  using TextFn = std::function<std::string(Clock::duration elapsed)>;

  // Shows the text from `text`, once `delay` has passed, until destroyed.
  StatusLine(Console& console, TextFn text, Clock::duration delay = Clock::duration::zero());
  // Stops the line's thread and removes the line: nothing of it is left on
  // the screen for what is written next.
  ~StatusLine();

  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

 private:
  void run();

  Console& console_;
  TextFn text_;
  Clock::duration delay_;
  // The thread is stopped by a flag under a plain mutex and condition
  // variable: a std::jthread's stop request waits on atomics, which the
  // Windows build's C++ library can leave asleep for good.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;  // last: started once the rest is set up
};

// The download stage's text, from the workers' counters; `items` is the
// size of the download set. Keeps the rate window between calls.
StatusLine::TextFn downloadStatus(const sync::DownloadProgress& progress, std::uint64_t items);

// The inventory's text, from the digest counters.
StatusLine::TextFn inventoryStatus(const DigestProgress& progress);

}  // namespace quorvel::app
