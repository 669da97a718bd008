// in_use_retry.cc
//
// The pauses of a blocked replacement or removal, computed from the retry's
// number alone, so that no caller keeps a clock or a sum of its own.
#include "common/in_use_retry.h"

namespace quorvel {

std::optional<std::chrono::milliseconds> inUsePause(int retry) {
  constexpr std::chrono::milliseconds kFirstPause{10};
  if (retry < 1) return std::nullopt;
  std::chrono::milliseconds waited{0};
  std::chrono::milliseconds pause = kFirstPause;
  for (int k = 1; k < retry; ++k) {
    waited += pause;
    if (waited >= kInUsePatience) return std::nullopt;
    pause *= 2;
  }
  if (pause > kInUsePatience - waited) pause = kInUsePatience - waited;
  return pause;
}

}  // namespace quorvel
