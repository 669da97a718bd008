// local_time.h
//
// The local date and time for log lines, from the platform's own clock and
// time zone (one backend file per platform). Safe to call from any thread.
#pragma once

#include <ctime>

namespace quorvel::app {

// Now, broken down in the local time zone; tm_year counts from 1900 and
// tm_mon from 0, as in <ctime>.
std::tm localTimeNow();

}  // namespace quorvel::app
