// accounting.cc
//
// The tally of a finished request, and its line and counts.
#include "server/accounting.h"

namespace quorvel::server {

RequestTally tallyRequest(const RequestEnd& end) {
  RequestTally tally;
  tally.Status = end.Status;
  tally.IdleTimeout = end.Ending == RequestEnding::TimedOut;
  if (end.Status == 0) {
    const bool timedOut = end.Ending == RequestEnding::TimedOut || end.HeadersTimedOut;
    tally.Status = timedOut ? 408 : 400;
    tally.LoggedBytes = 0;
  } else if (end.Answered) {
    if (end.Ending == RequestEnding::Completed || end.BodyBytes == 0) tally.LoggedBytes = end.BodyBytes;
    tally.CutShort = !tally.LoggedBytes;
  }
  if (tally.LoggedBytes && end.Answered) tally.CountedBytes = *tally.LoggedBytes;
  return tally;
}

void recordRequest(const RequestTally& tally, const RequestLine& line, Metrics& metrics, AccessLog* accessLog) {
  if (tally.IdleTimeout) add(metrics.IdleTimeouts);
  metrics.countRequest(metricRouteOf(line.Target), tally.Status, tally.CountedBytes, tally.CutShort);
  if (accessLog == nullptr) return;
  AccessEntry entry;
  entry.RemoteAddress = line.RemoteAddress;
  entry.Method = line.Method;
  entry.Target = line.Target;
  entry.Version = line.Version;
  entry.Status = tally.Status;
  entry.BodyBytes = tally.LoggedBytes;
  entry.Referer = line.Referer;
  entry.UserAgent = line.UserAgent;
  accessLog->write(entry);
}

}  // namespace quorvel::server
