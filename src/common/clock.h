// clock.h
//
// The clocks that timing decisions read and the waits they make, behind one
// interface so that a test can put a clock of its own in their place and
// move time on at will instead of waiting for it. systemClock() is the real
// one, the same on every platform (one backend file). Every member may be
// called from any thread.
#pragma once

#include <cstdint>

namespace quorvel {

class Clock {
 public:
  virtual ~Clock() = default;

  // Nanoseconds since the epoch, by the clock that stamps file times; it
  // may be set back or ahead.
  virtual std::int64_t wallNs() = 0;

  // Nanoseconds since a moment of the clock's own, never going back: for
  // measuring how long something took and for deadlines.
  virtual std::int64_t steadyNs() = 0;

  // Returns once `ns` have passed (at once for 0 or less). A clock of a
  // test's own moves its time on instead.
  virtual void sleepNs(std::int64_t ns) = 0;
};

// The system's clocks and a real sleep.
Clock& systemClock();

}  // namespace quorvel
