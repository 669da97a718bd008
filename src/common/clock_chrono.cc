// clock_chrono.cc
//
// The system clock on std::chrono: system_clock for the wall time (the
// clock file times are stamped by), steady_clock for the rest, and a real
// sleep. One object, without state, shared by every thread.
#include <chrono>
#include <thread>

#include "common/clock.h"

namespace quorvel {
namespace {

template <typename TimePoint>
std::int64_t nanoseconds(TimePoint at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

class SystemClock final : public Clock {
 public:
  std::int64_t wallNs() override { return nanoseconds(std::chrono::system_clock::now()); }
  std::int64_t steadyNs() override { return nanoseconds(std::chrono::steady_clock::now()); }
  void sleepNs(std::int64_t ns) override {
    if (ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
  }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace quorvel
