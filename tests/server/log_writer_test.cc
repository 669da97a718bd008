// The publisher's log writer: lines from many threads reach the stream whole,
// stamped and in each thread's order, by flush() while it runs and at the
// latest when it goes; a stream that takes nothing (a pipe nobody reads)
// holds up neither the writers nor the end, what is held for it is bounded,
// and a line then says how many were dropped.
#include "server/log_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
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

// A pipe whose reading end the test holds, with a stream on its writing end.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Read = fds[0];
    Out = ::fdopen(fds[1], "w");
  }
  ~Pipe() {
    if (Out != nullptr) std::fclose(Out);
    ::close(Read);
  }
  // Everything written until the writing end is closed (closeOut()).
  std::string readToEnd() const {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(Read, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }
  void closeOut() {
    std::fclose(Out);
    Out = nullptr;
  }
  int Read = -1;
  std::FILE* Out = nullptr;
};

TEST(LogWriter, AStreamThatTakesNothingHoldsUpNoOneAndIsToldHowManyLinesWereDropped) {
  // About 20 MB of lines while nobody reads: far more than a pipe and the
  // writer's bound hold, so the writers must not wait and lines must go.
  constexpr int kLines = 200000;
  const std::string padding(80, '.');
  Pipe pipe;
  auto writer = std::make_unique<LogWriter>(pipe.Out);
  for (int i = 0; i < kLines; ++i) writer->write("line " + std::to_string(i) + " " + padding);
  // Read now: what was held arrives, then the line about the rest.
  std::string text;
  std::thread reader([&] { text = pipe.readToEnd(); });
  writer.reset();
  pipe.closeOut();
  reader.join();
  EXPECT_LT(text.size(), 2 * kLogBufferBytes + (1 << 20)) << "held without a bound";

  // The lines in order, each gap told where it was: a line saying how many
  // were dropped stands where they would have been.
  std::istringstream lines(text);
  const std::regex kept(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d line (\d+) \.+)");
  const std::regex told(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d 日志输出受阻，丢弃了 (\d+) 行)");
  int next = 0;
  int arrived = 0;
  int gaps = 0;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, told)) {
      next += std::stoi(m[1]);
      ++gaps;
      continue;
    }
    ASSERT_TRUE(std::regex_match(line, m, kept)) << line;
    ASSERT_EQ(std::stoi(m[1]), next) << "lines dropped without a word, or out of order";
    ++next;
    ++arrived;
  }
  EXPECT_EQ(next, kLines) << "lines dropped without a word at the end";
  EXPECT_GT(gaps, 0) << "no line says how many were dropped (" << arrived << " of " << kLines << " arrived)";
  EXPECT_LT(arrived, kLines);
}

TEST(LogWriter, EndsWhenTheStreamTakesNothing) {
  Pipe pipe;
  auto writer = std::make_unique<LogWriter>(pipe.Out);
  for (int i = 0; i < 30000; ++i) writer->write("line " + std::to_string(i) + " " + std::string(80, '.'));
  const auto start = std::chrono::steady_clock::now();
  auto ended = std::async(std::launch::async, [&] { writer.reset(); });
  // Bounded only to tell an end from a hang; a pipe read empty lets a
  // writer that hangs end all the same.
  const bool inTime = ended.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  std::thread drain;
  if (!inTime) drain = std::thread([&] { (void)pipe.readToEnd(); });
  ended.wait();
  if (!inTime) {
    pipe.closeOut();
    drain.join();
  }
  ASSERT_TRUE(inTime) << "the writer's end waited on a stream that takes nothing";
  std::printf("ended in %.2f s with the stream full\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace
}  // namespace quorvel::server
