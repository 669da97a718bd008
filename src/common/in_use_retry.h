// in_use_retry.h
//
// How long a replacement or a removal that another program blocks is tried
// again. On Windows a virus scanner or a search indexer opens a file that
// has just been written for a moment, without sharing its deletion; waiting
// a little is enough for them, while a program that holds the file for good
// (a running game) should be named to the player soon. The pauses double
// from 10 ms and add up to two seconds, so that a short hold costs little
// and a long one is given up on in about two seconds. Pure; any thread.
#pragma once

#include <chrono>
#include <optional>

namespace quorvel {

// What the pauses add up to before a blocked call is given up.
inline constexpr std::chrono::milliseconds kInUsePatience{2000};

// The pause before retry number `retry` (1 before the first retry): 10, 20,
// 40, 80, 160, 320 and 640 ms, then what is left of kInUsePatience (730 ms);
// none from there on, when the call is to be given up.
std::optional<std::chrono::milliseconds> inUsePause(int retry);

}  // namespace quorvel
