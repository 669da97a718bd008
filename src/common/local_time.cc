// local_time.cc
//
// The date-and-time text, the same on every platform.
#include "common/local_time.h"

#include <cstdio>

namespace quorvel {

std::string dateTimeText(const LocalTime& t, char dateSeparator) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d%c%02d%c%02d %02d:%02d:%02d", t.Year, dateSeparator, t.Month, dateSeparator,
                t.Day, t.Hour, t.Minute, t.Second);
  return text;
}

}  // namespace quorvel
