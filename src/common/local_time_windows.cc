// local_time_windows.cc
//
// Local time on Windows from the system's clock and time-zone settings. The
// C runtime's localtime reads only TZ values of the form "CST-8" and would
// otherwise show UTC, so it is not used.
#include <windows.h>

#include "common/local_time.h"

namespace quorvel {
namespace {

// FILETIME counts 100 ns steps from 1601-01-01, 11644473600 s before the epoch.
constexpr std::int64_t kEpochIn1601Seconds = 11644473600;
constexpr std::int64_t kTicksPerSecond = 10'000'000;

LocalTime fieldsOf(const SYSTEMTIME& st) {
  LocalTime t;
  t.Year = st.wYear;
  t.Month = st.wMonth;
  t.Day = st.wDay;
  t.Hour = st.wHour;
  t.Minute = st.wMinute;
  t.Second = st.wSecond;
  return t;
}

std::int64_t ticksOf(const FILETIME& f) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
}

}  // namespace

LocalTime localTimeNow() {
  SYSTEMTIME st{};
  ::GetLocalTime(&st);
  LocalTime t = fieldsOf(st);
  // The bias GetLocalTime applies now: the zone's own, and daylight saving
  // time's on top while it is in force.
  TIME_ZONE_INFORMATION zone{};
  const DWORD which = ::GetTimeZoneInformation(&zone);
  long bias = zone.Bias;
  if (which == TIME_ZONE_ID_DAYLIGHT) bias += zone.DaylightBias;
  if (which == TIME_ZONE_ID_STANDARD) bias += zone.StandardBias;
  t.UtcOffsetSeconds = static_cast<int>(-bias * 60);
  return t;
}

LocalTime localTimeAt(std::int64_t secondsSinceEpoch) {
  const auto ticks = static_cast<std::uint64_t>((secondsSinceEpoch + kEpochIn1601Seconds) * kTicksPerSecond);
  const FILETIME utcTime{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  FILETIME localTime{};
  // Before 1601 or past 30827 Windows has no calendar: the epoch stands in.
  if (!::FileTimeToSystemTime(&utcTime, &utc) || !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
      !::SystemTimeToFileTime(&local, &localTime)) {
    return LocalTime{};
  }
  LocalTime t = fieldsOf(local);
  t.UtcOffsetSeconds = static_cast<int>((ticksOf(localTime) - ticksOf(utcTime)) / kTicksPerSecond);
  return t;
}

}  // namespace quorvel
