// accounting.h
//
// How a finished request is told, in two parts: a pure decision from how it
// ended (the status it got, whether our answer was queued and how many body
// bytes it announced, how the library says it ended) to what is counted and
// logged, and then its recording into the metrics and the access log. The
// decision is a pure function; recordRequest may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "server/access_log.h"
#include "server/metrics.h"

namespace quorvel::server {

// How the library says a request ended.
enum class RequestEnding {
  Completed,  // the answer went out whole
  TimedOut,   // the idle limit ended it
  Other,      // the client left, an error, the stop
};

struct RequestEnd {
  unsigned Status = 0;          // the status the library sent; 0 when no answer was queued
  bool Answered = false;        // the answer is ours (not one the library made by itself)
  std::uint64_t BodyBytes = 0;  // what our answer sends after its headers (0 for HEAD)
  RequestEnding Ending = RequestEnding::Completed;
  bool HeadersTimedOut = false;  // the sweep dropped its connection for its header time
};

struct RequestTally {
  unsigned Status = 0;
  // The body bytes logged; none ("-") when how much left is not known.
  std::optional<std::uint64_t> LoggedBytes;
  std::uint64_t CountedBytes = 0;  // added to the route's bytes
  bool CutShort = false;           // counted as unfinished
  bool IdleTimeout = false;        // counted as closed by the idle limit
};

// A request that ended before an answer was queued is told as nginx tells
// it: 408 when a time limit ended it, else 400, with no bytes sent. One
// whose answer was cut short keeps its status, its bytes unknown unless the
// answer had no body; so does one the library answered by itself (431),
// whose body is the library's.
RequestTally tallyRequest(const RequestEnd& end);

// What the access log needs of a request besides its tally.
struct RequestLine {
  std::string_view RemoteAddress;
  std::string_view Method;  // empty when the headers never came
  std::string_view Target;
  std::string_view Version;
  const char* Referer = nullptr;  // nullptr: no such header
  const char* UserAgent = nullptr;
};

// Counts the request into `metrics` (by its target's route) and writes its
// line to `accessLog` (nullptr: none).
void recordRequest(const RequestTally& tally, const RequestLine& line, Metrics& metrics, AccessLog* accessLog);

}  // namespace quorvel::server
