// The publisher's log writer: lines from many threads reach the stream whole,
// stamped and in each thread's order, by flush() while it runs and at the
// latest when it goes.
#include "server/log_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::server {
namespace {

std::string contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  return text;
}

TEST(LogWriter, LinesFromManyThreadsArriveWholeAndInOrderPerThread) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  {
    LogWriter writer(out);
    LogSink sink = writer.sink();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&sink, t] {
        for (int i = 0; i < kLines; ++i) sink("thread " + std::to_string(t) + " line " + std::to_string(i));
      });
    }
    for (auto& th : threads) th.join();
    writer.flush();
    // flush() writes everything so far, while the writer still runs.
    std::string flushed = contents(out);
    EXPECT_EQ(std::count(flushed.begin(), flushed.end(), '\n'), kThreads * kLines);
    std::fseek(out, 0, SEEK_END);
    writer.write("last");
  }
  // The last line is written when the writer goes.
  std::istringstream lines(contents(out));
  const std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (thread (\d) line (\d+)|last))");
  std::vector<int> next(kThreads, 0);
  std::string line, last;
  int count = 0;
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    last = line;
    ++count;
    if (m[2].matched) {
      int t = std::stoi(m[2]);
      EXPECT_EQ(std::stoi(m[3]), next[t]++) << line;
    }
  }
  EXPECT_EQ(count, kThreads * kLines + 1);
  EXPECT_TRUE(last.ends_with(" last"));
  std::fclose(out);
}

}  // namespace
}  // namespace quorvel::server
