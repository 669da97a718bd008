// The limits kept on a listener's connections, with a fake clock and no
// sockets: the cap and its refusals' log lines, room made at the cap by the
// connection whose headers are due first, the header deadline of a new
// connection and of the next request on a kept one and its drops told as a
// count once a minute, what a closing counts as, and a file cut short while
// it is sent. A dropped connection is one whose socket the table asked to
// end.
#include "server/connections.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/virtual_folders.h"

namespace quorvel::server {
namespace {

using test_support::FakeClock;
using test_support::VirtualFolders;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kHeader = 15 * kSecond;
constexpr std::int64_t kIdle = 60 * kSecond;

// Folders whose files being sent have the size the test gives them.
class SentFileSizes final : public FoldersWrapper {
 public:
  explicit SentFileSizes(Folders& target) : FoldersWrapper(target) {}
  void setSize(std::intptr_t native, std::uint64_t size) {
    std::lock_guard lock(mutex_);
    sizes_[native] = size;
  }
  std::uint64_t openFileSize(std::intptr_t native) override {
    std::lock_guard lock(mutex_);
    return sizes_.count(native) != 0 ? sizes_[native] : 0;
  }

 private:
  std::mutex mutex_;
  std::map<std::intptr_t, std::uint64_t> sizes_;
};

class ConnectionsTest : public ::testing::Test {
 protected:
  ConnectionsTest()
      : clock_(1'800'000'000 * kSecond),
        virtualFiles_(clock_),
        files_(virtualFiles_),
        table_(
            ConnectionLimits{2, kHeader, kIdle}, playerCounts(metrics_),
            [this](const std::string& line) { lines_.push_back(line); }, files_, clock_,
            [this](std::intptr_t socket) { dropped_.push_back(socket); }) {
    // A steady time of 0 stands for none; a real clock is long past it.
    clock_.advance(kSecond);
  }

  // The lines and drops since the last call.
  std::vector<std::string> takeLines() { return std::exchange(lines_, {}); }
  std::vector<std::intptr_t> takeDropped() { return std::exchange(dropped_, {}); }

  FakeClock clock_;
  VirtualFolders virtualFiles_;
  SentFileSizes files_;
  Metrics metrics_;
  std::vector<std::string> lines_;
  std::vector<std::intptr_t> dropped_;
  Connections table_;
};

TEST(ConnectionCap, FollowsTheOpenFileLimit) {
  struct Row {
    int Wanted;
    std::uint64_t Limit;
    int Cap;
  };
  const Row rows[] = {
      {10000, 1'048'576, 10000},  // room for all
      {10000, 32768, 10000},      // the service's limit
      {10000, 1024, 480},         // (1024 - 64) / 2: a socket and a file each
      {10000, 67, 1},
      {10000, 66, 1},  // nothing left beside the reserved files: one, still
      {10000, 0, 1},
      {5, 1024, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.Wanted) + " wanted, limit " + std::to_string(row.Limit));
    EXPECT_EQ(connectionCapFor(row.Wanted, row.Limit), row.Cap);
  }
}

TEST_F(ConnectionsTest, RefusesOverTheCapAndLogsTheRefusalsAsACountOnceASecond) {
  ASSERT_TRUE(table_.admit());
  Connection* a = table_.opened(10, "127.0.0.1:5000", "127.0.0.1");
  ASSERT_TRUE(table_.admit());
  Connection* b = table_.opened(11, "127.0.0.1:5001", "127.0.0.1");
  EXPECT_EQ(metrics_.OpenConnections.load(), 2);
  EXPECT_FALSE(table_.admit());
  EXPECT_EQ(metrics_.RefusedConnections.load(), 1u);
  EXPECT_TRUE(takeLines().empty()) << "logged on the library's thread";

  // The first refusal is told at the next sweep, later ones at most once a
  // second, as a count.
  table_.sweep();
  EXPECT_EQ(takeLines(), std::vector<std::string>{"连接数已达上限 2，已拒绝 1 个新连接"});
  EXPECT_FALSE(table_.admit());
  EXPECT_FALSE(table_.admit());
  clock_.advance(kSecond - 1);
  table_.sweep();
  EXPECT_TRUE(takeLines().empty());
  clock_.advance(1);
  table_.sweep();
  EXPECT_EQ(takeLines(), std::vector<std::string>{"连接数已达上限 2，已拒绝 2 个新连接"});
  clock_.advance(5 * kSecond);
  table_.sweep();
  EXPECT_TRUE(takeLines().empty()) << "a line without refusals";

  // A closed connection makes room; refusals left untold are told at the end.
  table_.headersIn(*a);
  table_.headersIn(*b);
  table_.closed(a);
  EXPECT_EQ(metrics_.OpenConnections.load(), 1);
  EXPECT_TRUE(table_.admit());
  Connection* c = table_.opened(12, "127.0.0.1:5002", "127.0.0.1");
  EXPECT_FALSE(table_.admit());
  table_.finish();
  EXPECT_EQ(takeLines(), std::vector<std::string>{"连接数已达上限 2，已拒绝 1 个新连接"});
  EXPECT_EQ(metrics_.RefusedConnections.load(), 4u);
  EXPECT_TRUE(takeDropped().empty());
  table_.closed(b);
  table_.closed(c);
  EXPECT_EQ(metrics_.OpenConnections.load(), 0);
}

TEST_F(ConnectionsTest, HeadersAreDueWithinTheHeaderTimeAndTheNextRequestsAfterTheIdleTimeToo) {
  // What happens to one connection (in steps of the clock), and whether the
  // sweep after it drops the connection.
  enum Event { Nothing, RequestLine, HeadersIn, Answered };
  struct Step {
    std::int64_t After;
    Event Does;
    bool Dropped;
  };
  struct Row {
    const char* What;
    std::vector<Step> Steps;
  };
  const Row rows[] = {
      {"headers in time", {{kHeader - 1, HeadersIn, false}, {kIdle * 10, Nothing, false}}},
      {"no request at all", {{kHeader, Nothing, false}, {1, Nothing, true}, {kSecond, Nothing, false}}},
      {"a request line only", {{kSecond, RequestLine, false}, {kHeader - kSecond + 1, Nothing, true}}},
      {"the next request on a kept connection",
       {{kSecond, HeadersIn, false},
        {kSecond, Answered, false},
        {kIdle + kHeader, Nothing, false},
        {1, Nothing, true}}},
      {"the next request's headers in time",
       {{0, HeadersIn, false},
        {0, Answered, false},
        {kIdle, RequestLine, false},
        {kHeader - 1, HeadersIn, false},
        {kIdle * 10, Nothing, false}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.What);
    Connection* c = table_.opened(7, "192.0.2.1:4000", "192.0.2.1");
    for (const Step& step : row.Steps) {
      clock_.advance(step.After);
      if (step.Does == RequestLine) table_.requestStarted(*c);
      if (step.Does == HeadersIn) table_.headersIn(*c);
      if (step.Does == Answered) table_.requestEnded(*c);
      table_.sweep();
      EXPECT_EQ(takeDropped(), step.Dropped ? std::vector<std::intptr_t>{7} : std::vector<std::intptr_t>{});
      takeLines();  // told as a count, below
    }
    const bool dropped = c->HeadersTimedOut.load();
    table_.closed(c);
    EXPECT_EQ(metrics_.HeaderTimeouts.exchange(0), dropped ? 1u : 0u);
    metrics_.IdleTimeouts.store(0);
  }
}

TEST_F(ConnectionsTest, ConnectionsDroppedForTheirHeadersAreToldAsACountOnceAMinute) {
  // 200 sockets opened at once that never send a byte: one line, the first
  // at once; the metric counts every one.
  std::vector<Connection*> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(table_.opened(1000 + i, "192.0.2.1:" + std::to_string(5000 + i), "192.0.2.1"));
  }
  clock_.advance(kHeader + 1);
  table_.sweep();
  EXPECT_EQ(takeDropped().size(), 200u);
  EXPECT_EQ(takeLines(),
            std::vector<std::string>{"200 个连接未在时限内发来请求头，已断开（最后一个来自 192.0.2.1:5199）"});
  EXPECT_EQ(metrics_.HeaderTimeouts.load(), 200u);

  // More within the minute are told once it has passed, the one due last named.
  auto dropLater = [&](std::int64_t after, std::vector<std::string> peers) {
    for (const auto& peer : peers) {
      idle.push_back(table_.opened(2000 + static_cast<std::intptr_t>(idle.size()), peer, "192.0.2.2"));
      clock_.advance(1);
    }
    clock_.advance(after);
    table_.sweep();
  };
  dropLater(kHeader, {"192.0.2.2:2", "192.0.2.2:1"});
  EXPECT_EQ(takeDropped().size(), 2u);
  EXPECT_TRUE(takeLines().empty()) << "a second line within the minute";
  clock_.advance(60 * kSecond - kHeader - 3);
  table_.sweep();
  EXPECT_TRUE(takeLines().empty()) << "a second line within the minute";
  clock_.advance(1);
  table_.sweep();
  EXPECT_EQ(takeLines(), std::vector<std::string>{"2 个连接未在时限内发来请求头，已断开（最后一个来自 192.0.2.2:1）"});
  clock_.advance(10 * 60 * kSecond);
  table_.sweep();
  EXPECT_TRUE(takeLines().empty()) << "a line without drops";

  // Untold ones are told at the end.
  dropLater(kHeader, {"192.0.2.3:7"});
  EXPECT_EQ(takeLines(), std::vector<std::string>{"1 个连接未在时限内发来请求头，已断开（最后一个来自 192.0.2.3:7）"});
  dropLater(kHeader, {"192.0.2.3:8"});
  EXPECT_TRUE(takeLines().empty());
  table_.finish();
  EXPECT_EQ(takeLines(), std::vector<std::string>{"1 个连接未在时限内发来请求头，已断开（最后一个来自 192.0.2.3:8）"});
  EXPECT_EQ(metrics_.HeaderTimeouts.load(), 204u);
  for (Connection* c : idle) table_.closed(c);
  EXPECT_EQ(metrics_.IdleTimeouts.load(), 0u);
}

TEST(ConnectionRoom, AtTheCapTheConnectionWhoseHeadersAreDueFirstMakesRoom) {
  // The metrics listener's table: a few clients that ask at once, and none
  // kept out by connections that send nothing.
  FakeClock clock(1'800'000'000 * kSecond);
  VirtualFolders files(clock);
  Metrics metrics;
  std::vector<std::string> lines;
  std::vector<std::intptr_t> dropped;
  Connections table(
      ConnectionLimits{2, kHeader, 10 * kSecond, true, "指标端口"}, playerCounts(metrics),
      [&](const std::string& line) { lines.push_back(line); }, files, clock,
      [&](std::intptr_t socket) { dropped.push_back(socket); });
  clock.advance(kSecond);
  ASSERT_TRUE(table.admit());
  Connection* slow = table.opened(10, "192.0.2.9:1", "192.0.2.9");
  clock.advance(kSecond);
  ASSERT_TRUE(table.admit());
  Connection* later = table.opened(11, "192.0.2.9:2", "192.0.2.9");
  // A third: the one due first goes, and no other before the library has
  // closed it.
  EXPECT_TRUE(table.admit());
  EXPECT_EQ(dropped, std::vector<std::intptr_t>{10});
  Connection* scrape = table.opened(12, "192.0.2.1:3", "192.0.2.1");
  table.headersIn(*scrape);
  EXPECT_TRUE(table.admit());
  EXPECT_EQ(dropped, (std::vector<std::intptr_t>{10, 11}));
  table.closed(slow);
  table.closed(later);
  // Asking, or waiting for no headers: nobody to make room, so refused.
  Connection* asking = table.opened(13, "192.0.2.1:4", "192.0.2.1");
  table.headersIn(*asking);
  EXPECT_FALSE(table.admit());
  EXPECT_EQ(metrics.RefusedConnections.load(), 1u);
  table.sweep();
  EXPECT_EQ(lines, (std::vector<std::string>{"指标端口：连接数已达上限 2，已拒绝 1 个新连接",
                                             "指标端口：连接数已达上限 2，为新连接断开了 2 个等待请求头最久的连接"}));
  // Neither dropped one counts as closed for its headers or for being idle.
  EXPECT_EQ(metrics.HeaderTimeouts.load(), 0u);
  EXPECT_EQ(metrics.IdleTimeouts.load(), 0u);
  table.closed(scrape);
  table.closed(asking);
}

TEST_F(ConnectionsTest, AClosingAfterAboutTheIdleTimeCountsAsIdle) {
  struct Row {
    const char* What;
    bool InARequest;
    bool HeadersLate;
    std::int64_t QuietFor;
    std::uint64_t Idle;
  };
  const Row rows[] = {
      {"quiet for the idle time", false, false, kIdle, 1},
      {"quiet for nine tenths of it", false, false, kIdle / 10 * 9, 1},
      {"quiet for less", false, false, kIdle / 10 * 9 - 1, 0},
      {"closed while a request runs", true, false, kIdle * 2, 0},
      {"dropped for its headers", false, true, kIdle * 2, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.What);
    Connection* c = table_.opened(8, "192.0.2.1:4000", "192.0.2.1");
    table_.headersIn(*c);
    table_.requestEnded(*c);
    if (row.InARequest) table_.requestStarted(*c);
    if (row.HeadersLate) {
      clock_.advance(kIdle + kHeader + 1);
      table_.sweep();
      ASSERT_EQ(takeDropped().size(), 1u);
      takeLines();
    } else {
      clock_.advance(row.QuietFor);
    }
    table_.closed(c);
    EXPECT_EQ(metrics_.IdleTimeouts.exchange(0), row.Idle);
  }
}

TEST_F(ConnectionsTest, AFileCutShortWhileItIsSentEndsTheConnection) {
  Connection* a = table_.opened(20, "192.0.2.1:4000", "192.0.2.1");
  Connection* b = table_.opened(21, "192.0.2.2:4000", "192.0.2.2");
  table_.headersIn(*a);
  table_.headersIn(*b);
  // Both send parts of files: a up to byte 5000 of file 30, b up to 100 of 31.
  table_.sending(*a, 30, 5000);
  table_.sending(*b, 31, 100);
  files_.setSize(30, 5000);
  files_.setSize(31, 1 << 20);
  table_.sweep();
  EXPECT_TRUE(takeDropped().empty()) << "a file as long as the answer";

  files_.setSize(30, 4999);
  table_.sweep();
  EXPECT_EQ(takeDropped(), std::vector<std::intptr_t>{20});
  EXPECT_EQ(takeLines(), std::vector<std::string>{"192.0.2.1:4000 发送中的文件被截短，已断开"});
  table_.sweep();
  EXPECT_TRUE(takeDropped().empty()) << "dropped twice";

  // Once its answer is done, a file is no longer looked at.
  table_.sendingDone(*b);
  files_.setSize(31, 0);
  table_.sweep();
  EXPECT_TRUE(takeDropped().empty());
  EXPECT_EQ(metrics_.HeaderTimeouts.load(), 0u);
  table_.closed(a);
  table_.closed(b);
}

}  // namespace
}  // namespace quorvel::server
