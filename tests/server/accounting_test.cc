// What a finished request is counted and logged as, from how it ended: a
// table of endings against status, bytes logged and counted, and whether it
// counts as cut short or closed by the idle limit; then one request of each
// kind recorded into the metrics and an access log read back.
#include "server/accounting.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "server/log_writer.h"

namespace quorvel::server {
namespace {

TEST(Accounting, TallyOfEachWayARequestEnds) {
  using E = RequestEnding;
  struct Row {
    const char* What;
    RequestEnd End;
    RequestTally Tally;
  };
  const Row rows[] = {
      {"sent whole", {200, true, 3000, E::Completed, false}, {200, 3000, 3000, false, false}},
      {"a HEAD or a 304", {304, true, 0, E::Completed, false}, {304, 0, 0, false, false}},
      {"cut short: the client left", {200, true, 3000, E::Other, false}, {200, std::nullopt, 0, true, false}},
      {"cut short by the idle limit", {206, true, 10, E::TimedOut, false}, {206, std::nullopt, 0, true, true}},
      {"an answer without a body, however it ended", {404, true, 0, E::Other, false}, {404, 0, 0, false, false}},
      {"the library's own answer (431)", {431, false, 0, E::Completed, false}, {431, std::nullopt, 0, false, false}},
      {"the library's own answer, cut short", {431, false, 0, E::Other, false}, {431, std::nullopt, 0, false, false}},
      {"no answer: the client left", {0, false, 0, E::Other, false}, {400, 0, 0, false, false}},
      {"no answer: the idle limit", {0, false, 0, E::TimedOut, false}, {408, 0, 0, false, true}},
      {"no answer: dropped for its headers", {0, false, 0, E::Other, true}, {408, 0, 0, false, false}},
      {"an answer that could not be queued", {0, true, 0, E::Other, false}, {400, 0, 0, false, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.What);
    const RequestTally tally = tallyRequest(row.End);
    EXPECT_EQ(tally.Status, row.Tally.Status);
    EXPECT_EQ(tally.LoggedBytes, row.Tally.LoggedBytes);
    EXPECT_EQ(tally.CountedBytes, row.Tally.CountedBytes);
    EXPECT_EQ(tally.CutShort, row.Tally.CutShort);
    EXPECT_EQ(tally.IdleTimeout, row.Tally.IdleTimeout);
  }
}

TEST(Accounting, RecordsIntoTheMetricsAndTheAccessLog) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  Metrics metrics;
  {
    LogWriter events(out);
    auto log = AccessLog::open("", events);
    ASSERT_TRUE(log.ok());
    RequestLine line{"192.0.2.1", "GET", "/download?file=a.jar", "HTTP/1.1", nullptr, "curl/8"};
    recordRequest(tallyRequest({200, true, 3000, RequestEnding::Completed, false}), line, metrics, log->get());
    recordRequest(tallyRequest({206, true, 10, RequestEnding::TimedOut, false}), line, metrics, log->get());
    RequestLine early{"192.0.2.2", "", "/list", "", nullptr, nullptr};
    recordRequest(tallyRequest({0, false, 0, RequestEnding::Other, true}), early, metrics, log->get());
    recordRequest(tallyRequest({200, true, 5, RequestEnding::Completed, false}), early, metrics, nullptr);
    events.flush();
  }
  const auto download = static_cast<std::size_t>(MetricRoute::Download);
  const auto list = static_cast<std::size_t>(MetricRoute::List);
  EXPECT_EQ(metrics.Requests[download][200].load(), 1u);
  EXPECT_EQ(metrics.Requests[download][206].load(), 1u);
  EXPECT_EQ(metrics.ResponseBytes[download].load(), 3000u) << "bytes of an answer cut short counted";
  EXPECT_EQ(metrics.Unfinished[download].load(), 1u);
  EXPECT_EQ(metrics.IdleTimeouts.load(), 1u);
  EXPECT_EQ(metrics.Requests[list][408].load(), 1u);
  EXPECT_EQ(metrics.Requests[list][200].load(), 1u) << "counted without an access log";
  EXPECT_EQ(metrics.ResponseBytes[list].load(), 5u);

  std::rewind(out);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
  std::fclose(out);
  // The time between the brackets is the access log's own test's.
  std::string lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    std::string l = text.substr(at, end - at);
    auto open = l.find('[');
    auto close = l.find(']');
    if (open != std::string::npos && close != std::string::npos) l.replace(open, close - open + 1, "[T]");
    lines += l + "\n";
    at = end == std::string::npos ? text.size() : end + 1;
  }
  EXPECT_EQ(lines,
            "192.0.2.1 - - [T] \"GET /download?file=a.jar HTTP/1.1\" 200 3000 \"-\" \"curl/8\"\n"
            "192.0.2.1 - - [T] \"GET /download?file=a.jar HTTP/1.1\" 206 - \"-\" \"curl/8\"\n"
            "192.0.2.2 - - [T] \"- /list -\" 408 0 \"-\" \"-\"\n");
}

}  // namespace
}  // namespace quorvel::server
