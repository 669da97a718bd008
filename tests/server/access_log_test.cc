// access_log_test.cc
//
// The combined line against lines nginx wrote for the same requests, the
// cut of long fields, and a file log reopened while threads write to it.
// (The escaping itself is tested with common/log_escape.)
#include "server/access_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;

// A request as the server hands it to the log, without its headers.
AccessEntry request(std::string_view address, std::string_view method, std::string_view target,
                    std::string_view version, unsigned status, std::optional<std::uint64_t> bytes) {
  AccessEntry e;
  e.RemoteAddress = address;
  e.Method = method;
  e.Target = target;
  e.Version = version;
  e.Status = status;
  e.BodyBytes = bytes;
  return e;
}

TEST(CombinedTime, DayMonthYearTimeAndOffset) {
  EXPECT_EQ(combinedTime({2026, 12, 17, 6, 4, 41, 0}), "17/Dec/2026:06:04:41 +0000");
  EXPECT_EQ(combinedTime({2027, 1, 2, 23, 59, 9, 5 * 3600 + 30 * 60}), "02/Jan/2027:23:59:09 +0530");
  EXPECT_EQ(combinedTime({2027, 7, 31, 0, 0, 0, -(3 * 3600 + 30 * 60)}), "31/Jul/2027:00:00:00 -0330");
}

TEST(CombinedLine, MatchesNginxLines) {
  const std::string time = "17/Dec/2026:06:04:41 +0000";
  AccessEntry e = request("127.0.0.1", "GET", "/%22q%5C?x=%00", "HTTP/1.1", 404, 153);
  e.Referer = "r\"ef";
  e.UserAgent = "ua\"\\\x01\xe6\xa8\xa1";
  EXPECT_EQ(combinedLine(e, time),
            "127.0.0.1 - - [17/Dec/2026:06:04:41 +0000] \"GET /%22q%5C?x=%00 HTTP/1.1\" 404 153 "
            "\"r\\x22ef\" \"ua\\x22\\x5C\\x01\\xE6\\xA8\\xA1\"");

  // No such header: "-"; an empty one: "".
  AccessEntry v6 = request("::1", "HEAD", "/list", "HTTP/1.0", 200, 0);
  v6.UserAgent = "";
  EXPECT_EQ(combinedLine(v6, time), "::1 - - [17/Dec/2026:06:04:41 +0000] \"HEAD /list HTTP/1.0\" 200 0 \"-\" \"\"");

  // Ended before the headers were in; an answer cut short.
  AccessEntry early = request("10.0.0.1", "", "/partial", "", 408, 0);
  EXPECT_EQ(combinedLine(early, time), "10.0.0.1 - - [17/Dec/2026:06:04:41 +0000] \"- /partial -\" 408 0 \"-\" \"-\"");
  AccessEntry cut = e;
  cut.BodyBytes.reset();
  EXPECT_NE(combinedLine(cut, time).find("\" 404 - \""), std::string::npos);
}

TEST(CombinedLine, StaysUnderGoaccessLineLengthWhateverComes) {
  const std::string worst(16 * 1024, '\xff');  // every byte four in the log
  AccessEntry e =
      request("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", worst, worst, worst, 431, 18446744073709551615u);
  e.Referer = worst.c_str();
  e.UserAgent = worst.c_str();
  std::string line = combinedLine(e, "17/Dec/2026:06:04:41 +0000");
  EXPECT_LT(line.size() + 1, 4096u);
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

std::vector<std::string> linesOf(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class AccessLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("access-log-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(AccessLogFile, ReopenAfterRenameStartsANewFileAndLosesNoLine) {
  LogWriter events(stderr);
  const fs::path path = dir_ / "access.log";
  auto log = AccessLog::open(path.string(), events);
  ASSERT_TRUE(log.ok()) << log.error().message;
  ASSERT_NE(log->get(), nullptr);

  constexpr int kThreads = 3;
  constexpr int kLines = 3000;
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
        (*log)->write(request("127.0.0.1", "GET", target, "HTTP/1.1", 200, 1));
        written.fetch_add(1);
      }
    });
  }
  // Rotated three times while they write, as logrotate does: rename, then reopen.
  std::vector<fs::path> files;
  for (int r = 0; r < 3; ++r) {
    while (written.load() < (r + 1) * kThreads * kLines / 4) std::this_thread::yield();
    fs::path rotated = dir_ / ("access.log." + std::to_string(r));
    fs::rename(path, rotated);
    files.push_back(rotated);
    ASSERT_TRUE((*log)->reopen().ok());
    EXPECT_TRUE(fs::exists(path));
  }
  for (auto& w : writers) w.join();
  (*log)->write(request("127.0.0.1", "", "/last", "", 400, 0));
  log->reset();  // writes the rest
  files.push_back(path);
  // A line written after the last reopen is in the file of that name.
  auto inLast = linesOf(path);
  ASSERT_FALSE(inLast.empty());
  EXPECT_NE(inLast.back().find("\"- /last -\""), std::string::npos) << inLast.back();

  // Every line once, each thread's in order across the files in turn.
  std::map<int, int> next;
  int total = 0;
  for (const auto& file : files) {
    for (const auto& line : linesOf(file)) {
      if (line.find("/last") != std::string::npos) continue;
      auto at = line.find("\"GET /t");
      ASSERT_NE(at, std::string::npos) << line;
      int t = 0, i = 0;
      ASSERT_EQ(std::sscanf(line.c_str() + at, "\"GET /t%d/%d ", &t, &i), 2) << line;
      EXPECT_EQ(i, next[t]++) << line;
      ++total;
    }
  }
  EXPECT_EQ(total, kThreads * kLines);
}

TEST_F(AccessLogFile, OffStandardErrorAndAFileThatCannotBeOpened) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    LogWriter events(out);
    auto off = AccessLog::open("off", events);
    ASSERT_TRUE(off.ok());
    EXPECT_EQ(off->get(), nullptr);

    auto bad = AccessLog::open(dir_.string(), events);  // a folder
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().message.find(dir_.string()), std::string::npos) << bad.error().message;

    // Beside the event lines, without their time stamp.
    auto shared = AccessLog::open("", events);
    ASSERT_TRUE(shared.ok());
    ASSERT_NE(shared->get(), nullptr);
    events.write("an event");
    (*shared)->write(request("127.0.0.1", "GET", "/list", "HTTP/1.1", 200, 5));
    EXPECT_TRUE((*shared)->reopen().ok());  // nothing to reopen
  }
  std::rewind(out);
  char buffer[512] = {};
  std::string text(buffer, std::fread(buffer, 1, sizeof buffer - 1, out));
  std::fclose(out);
  std::istringstream lines(text);
  std::string event, access;
  std::getline(lines, event);
  std::getline(lines, access);
  EXPECT_TRUE(event.ends_with(" an event")) << text;
  EXPECT_TRUE(access.starts_with("127.0.0.1 - - [")) << text;
  EXPECT_TRUE(access.ends_with("] \"GET /list HTTP/1.1\" 200 5 \"-\" \"-\"")) << text;
}

}  // namespace
}  // namespace quorvel::server
