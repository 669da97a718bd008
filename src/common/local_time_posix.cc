// local_time_posix.cc
//
// Local time on POSIX systems: the C library's zone rules (TZ, /etc/localtime),
// through the thread-safe localtime_r.
#include <time.h>

#include "common/local_time.h"

namespace quorvel {

LocalTime localTimeAt(std::int64_t secondsSinceEpoch) {
  const auto when = static_cast<::time_t>(secondsSinceEpoch);
  struct tm local {};
  ::localtime_r(&when, &local);
  LocalTime t;
  t.Year = local.tm_year + 1900;
  t.Month = local.tm_mon + 1;
  t.Day = local.tm_mday;
  t.Hour = local.tm_hour;
  t.Minute = local.tm_min;
  t.Second = local.tm_sec;
  t.UtcOffsetSeconds = static_cast<int>(local.tm_gmtoff);
  return t;
}

LocalTime localTimeNow() { return localTimeAt(::time(nullptr)); }

}  // namespace quorvel
