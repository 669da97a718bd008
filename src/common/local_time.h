// local_time.h
//
// The local date and time that both programs' log lines carry, from the
// platform's own clock and time-zone rules (one backend file per platform:
// the C library's on POSIX systems, the system's on Windows, whose C runtime
// misreads TZ), and the date-and-time text those lines open with. Every
// routine may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel {

struct LocalTime {
  int Year = 1970;
  int Month = 1;  // 1 to 12
  int Day = 1;
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  int UtcOffsetSeconds = 0;  // east of UTC positive
};

// The local time now, with its offset from UTC.
LocalTime localTimeNow();

// The local time at `secondsSinceEpoch`, with the offset from UTC in force
// then.
LocalTime localTimeAt(std::int64_t secondsSinceEpoch);

// "2026-12-17 15:28:07", with `dateSeparator` between year, month and day.
std::string dateTimeText(const LocalTime& time, char dateSeparator);

}  // namespace quorvel
