// local_time_posix.cc
//
// Local time on POSIX systems: the C library's zone rules (TZ, /etc/localtime).
#include <chrono>

#include "app/local_time.h"

namespace quorvel::app {

std::tm localTimeNow() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

}  // namespace quorvel::app
