// readiness_test.cc
//
// The notify messages, and their order as a datagram socket of the test's
// own receives them, at a path and in the abstract namespace.
#include "server/readiness.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace quorvel::server {
namespace {

ListDocument ready(std::size_t files, std::size_t retired) {
  ListDocument doc;
  doc.State = ListDocument::Ready;
  doc.PublishedCount = files;
  doc.RetiredCount = retired;
  return doc;
}

TEST(ReadinessMessage, ReadyOnlyWithTheFirstCompleteList) {
  ListDocument pending;
  ListDocument failed;
  failed.State = ListDocument::Failed;
  failed.Failure = "无法读取发布文件夹 - open pub:\nNo such file";
  EXPECT_EQ(readinessMessage(pending, false), "STATUS=正在计算文件的哈希值");
  EXPECT_EQ(readinessMessage(failed, false), "STATUS=无法读取发布文件夹 - open pub: No such file");
  EXPECT_EQ(readinessMessage(ready(3, 1), false), "READY=1\nSTATUS=已发布 3 个文件，1 个停用版本");
  EXPECT_EQ(readinessMessage(ready(4, 0), true), "STATUS=已发布 4 个文件，0 个停用版本");
  EXPECT_EQ(readinessMessage(failed, true), "STATUS=无法读取发布文件夹 - open pub: No such file");
}

// A datagram socket bound to `name` ('@' for the abstract namespace).
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    auto length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name.size());
    bound_ = ::bind(fd_, reinterpret_cast<struct sockaddr*>(&address), length) == 0;
    struct timeval wait {
      5, 0
    };
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~NotifySocket() {
    ::close(fd_);
    if (name_[0] == '/') ::unlink(name_.c_str());
  }
  bool bound() const { return bound_; }
  // What came, one datagram each, until none comes for a moment.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, out.empty() ? 0 : MSG_DONTWAIT);
      if (n < 0) break;
      out.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(Readiness, SendsInOrderAndNothingAfterStopping) {
  const std::string names[] = {"/tmp/readiness-test-" + std::to_string(::getpid()),
                               "@readiness-test-" + std::to_string(::getpid())};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    NotifySocket socket(name);
    ASSERT_TRUE(socket.bound());
    std::vector<std::string> logged;
    Readiness readiness(name, [&](const std::string& line) { logged.push_back(line); });
    readiness.listChanged(ListDocument{});
    readiness.listChanged(ready(2, 0));
    readiness.listChanged(ready(3, 0));
    readiness.stopping();
    readiness.listChanged(ready(4, 0));
    readiness.stopping();
    EXPECT_EQ(socket.received(),
              (std::vector<std::string>{"STATUS=正在计算文件的哈希值", "READY=1\nSTATUS=已发布 2 个文件，0 个停用版本",
                                        "STATUS=已发布 3 个文件，0 个停用版本", "STOPPING=1\nSTATUS=正在停止"}));
    EXPECT_TRUE(logged.empty());
  }
}

TEST(Readiness, NoSocketNoMessageAndABadOneLoggedOnce) {
  std::vector<std::string> logged;
  Readiness none("", [&](const std::string& line) { logged.push_back(line); });
  none.listChanged(ready(1, 0));
  none.stopping();
  EXPECT_TRUE(logged.empty());

  Readiness gone("/nonexistent/notify", [&](const std::string& line) { logged.push_back(line); });
  gone.listChanged(ListDocument{});
  gone.listChanged(ready(1, 0));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("/nonexistent/notify"), std::string::npos) << logged[0];

  Readiness relative("notify", [&](const std::string& line) { logged.push_back(line); });
  relative.listChanged(ListDocument{});
  EXPECT_EQ(logged.size(), 2u);
}

}  // namespace
}  // namespace quorvel::server
