// local_time_windows.cc
//
// Local time on Windows from the system's clock and time-zone settings. The
// C runtime's localtime reads only TZ values of the form "CST-8" and would
// otherwise show UTC, so it is not used.
#include <windows.h>

#include "app/local_time.h"

namespace quorvel::app {

std::tm localTimeNow() {
  SYSTEMTIME st{};
  ::GetLocalTime(&st);
  std::tm local{};
  local.tm_year = st.wYear - 1900;
  local.tm_mon = st.wMonth - 1;
  local.tm_mday = st.wDay;
  local.tm_hour = st.wHour;
  local.tm_min = st.wMinute;
  local.tm_sec = st.wSecond;
  local.tm_wday = st.wDayOfWeek;
  local.tm_isdst = -1;
  return local;
}

}  // namespace quorvel::app
