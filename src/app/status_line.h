// status_line.h
//
// The status line shown at the console while a long stage runs, and the
// same progress in short in the console window's title. A thread of its own
// asks for the texts about five times a second and redraws the line (sets
// the title) when its text changed, so the stage's own threads do nothing
// but bump counters. Where the console can show neither (standard error
// redirected, no console window), no thread starts and nothing at all is
// written. A StatusLine is made and destroyed on one thread; its text
// function runs on the line's own thread only.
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

// What a long stage shows: the status line, and the window's title.
struct StatusTexts {
  std::string Line;
  std::string Title;
};

class StatusLine {
 public:
  using Clock = std::chrono::steady_clock;
  // The texts, given the time since the StatusLine was made.
  using TextFn = std::function<StatusTexts(Clock::duration elapsed)>;

  // Shows the texts from `text`, once `delay` has passed, until destroyed.
  StatusLine(Console& console, TextFn text, Clock::duration delay = Clock::duration::zero());
  // Stops the line's thread, removes the line (nothing of it is left on the
  // screen for what is written next) and puts the window's title back.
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
  bool titled_ = false;  // set by the thread, read once it has ended
  std::thread thread_;   // last: started once the rest is set up
};

// The download stage's texts, from the workers' counters; `items` is the
// size of the download set. Keeps the rate window between calls.
StatusLine::TextFn downloadStatus(const sync::DownloadProgress& progress, std::uint64_t items);

// The inventory's texts, from the digest counters.
StatusLine::TextFn inventoryStatus(const DigestProgress& progress);

}  // namespace quorvel::app
