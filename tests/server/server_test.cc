// The HTTP side over folders whose files have no descriptor to send from, as
// a test's own folder system has none: the list is digested and the files
// are sent, whole and in part, by name and by digest, all read through the
// Folders; and over the test's own folders and clock, a digest of a fresh
// file that no cache may keep until it is taken again. The server runs in
// this process on 127.0.0.1, at a port of its own choosing, and is stopped
// by the test.
#include "server/http_front.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "common/sha256.h"
#include "support/fake_clock.h"
#include "support/scratch_dir.h"
#include "support/virtual_folders.h"

namespace quorvel::server {
namespace {

// The disk, with every file it opens wrapped so that it hands out no
// descriptor: reading it and telling its stamp go through these folders.
class WithoutDescriptors final : public FoldersWrapper {
 public:
  WithoutDescriptors() : FoldersWrapper(systemFolders()) {}

  Result<OpenedFile> openRegular(const std::string& path) override {
    auto opened = target().openRegular(path);
    if (!opened) return opened.error();
    return OpenedFile{std::make_unique<Hidden>(std::move(opened->Handle)), opened->Stamp};
  }
  Result<FileStamp> stampOf(OpenFile& file) override { return target().stampOf(inner(file)); }
  Result<std::size_t> readAt(OpenFile& file, char* buffer, std::size_t size, std::uint64_t offset) override {
    reads_.fetch_add(1);
    return target().readAt(inner(file), buffer, size, offset);
  }

  int reads() const { return reads_.load(); }

 private:
  struct Hidden final : OpenFile {
    explicit Hidden(std::unique_ptr<OpenFile> file) : OpenFile(file->path()), Inner(std::move(file)) {}
    std::unique_ptr<OpenFile> Inner;
  };
  static OpenFile& inner(OpenFile& file) { return *static_cast<Hidden&>(file).Inner; }

  std::atomic<int> reads_{0};
};

struct Answer {
  int Status = 0;
  std::string Head;
  std::string Body;
};

// One request on a connection of its own, read to its end (10 s at most
// between reads).
Answer fetch(int port, const std::string& target, const std::string& headers = "") {
  Answer answer;
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return answer;
  struct timeval patience {
    10, 0
  };
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n";
  std::string bytes;
  if (::connect(s, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0 &&
      ::send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[65536];
    for (ssize_t n; (n = ::recv(s, buffer, sizeof buffer, 0)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(s);
  const auto end = bytes.find("\r\n\r\n");
  if (!bytes.starts_with("HTTP/1.1 ") || end == std::string::npos) return answer;
  answer.Status = std::stoi(bytes.substr(9, 3));
  answer.Head = bytes.substr(0, end);
  answer.Body = bytes.substr(end + 4);
  return answer;
}

class ServerOverFoldersTest : public test_support::ScratchDirTest {
 protected:
  ServerOverFoldersTest() : ScratchDirTest("quorvel-server") {}
};

TEST_F(ServerOverFoldersTest, FilesWithoutADescriptorAreReadThroughTheFolders) {
  // Several of the server's read blocks, and bytes that tell offsets apart.
  std::string bytes(200000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  const std::filesystem::path folder = std::filesystem::path(scratch()) / "pub";
  std::filesystem::create_directory(folder);
  writeFile(folder / "a.jar", bytes);
  Sha256 sha;
  sha.update(bytes);
  const std::string hash = digestText(sha.finish());

  auto options = parseOptions({"--listen", "127.0.0.1:0", "--settle-seconds", "0", folder.string()});
  ASSERT_TRUE(options.ok()) << options.error().message;
  WithoutDescriptors folders;
  std::mutex mutex;
  std::condition_variable listed;
  bool ready = false;
  HttpFront front(
      *options, {}, nullptr, nullptr,
      [&](const ListDocument& doc) {
        std::lock_guard lock(mutex);
        ready = ready || doc.State == ListDocument::Ready;
        listed.notify_all();
      },
      folders);
  auto port = front.bind();
  ASSERT_TRUE(port.ok()) << port.error().message;
  Status served = Ok{};
  std::thread runner([&] { served = front.run(); });
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(listed.wait_for(lock, std::chrono::seconds(20), [&] { return ready; })) << "no list";
  }
  EXPECT_GT(folders.reads(), 0) << "the list was digested without reading through the folders";

  struct Case {
    std::string target;
    std::string headers;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/download?file=a.jar", "", 200, bytes},
      {"/download?file=a.jar", "Range: bytes=70000-70009\r\n", 206, bytes.substr(70000, 10)},
      {"/download?file=a.jar", "Range: bytes=-5\r\n", 206, bytes.substr(bytes.size() - 5)},
      {"/files/" + hash + "/a.jar", "", 200, bytes},
      {"/files/" + hash + "/a.jar", "Range: bytes=199990-\r\n", 206, bytes.substr(199990)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.headers);
    const int before = folders.reads();
    Answer answer = fetch(*port, c.target, c.headers);
    EXPECT_EQ(answer.Status, c.status) << answer.Head;
    EXPECT_EQ(answer.Body.size(), c.body.size());
    EXPECT_TRUE(answer.Body == c.body) << "other bytes";
    EXPECT_GT(folders.reads(), before) << "sent without reading through the folders";
  }
  front.stop();
  runner.join();
  EXPECT_TRUE(served.ok()) << served.error().message;
}

// Its time may still be shared by a write that follows: the bytes go out,
// but no cache keeps them under the digest until the digest is taken again
// once the time is old, by the clock the test lets run.
TEST(ServerOverVirtualFoldersTest, AFreshDigestIsCachedOnlyOnceTakenAgain) {
  test_support::FakeClock clock(std::int64_t{1'800'000'000} * 1'000'000'000);
  test_support::VirtualFolders folders(clock);
  folders.addFolder("/pub");
  folders.writeFile("/pub/fresh.jar", "fresh");
  Sha256 sha;
  sha.update("fresh");
  const std::string target = "/files/" + digestText(sha.finish()) + "/fresh.jar";

  auto options = parseOptions({"--listen", "127.0.0.1:0", "--settle-seconds", "0", "/pub"});
  ASSERT_TRUE(options.ok()) << options.error().message;
  std::mutex mutex;
  std::condition_variable listed;
  int state = 0;  // 1: listed, not settled; 2: listed and settled
  HttpFront front(
      *options, {}, nullptr, nullptr,
      [&](const ListDocument& doc) {
        std::lock_guard lock(mutex);
        if (doc.Files.size() == 1) state = doc.Files[0].Settled ? 2 : 1;
        listed.notify_all();
      },
      folders, clock);
  auto port = front.bind();
  ASSERT_TRUE(port.ok()) << port.error().message;
  Status served = Ok{};
  std::thread runner([&] { served = front.run(); });
  auto awaitState = [&](int wanted) {
    std::unique_lock lock(mutex);
    return listed.wait_for(lock, std::chrono::seconds(20), [&] { return state == wanted; });
  };

  EXPECT_TRUE(awaitState(1)) << "not listed";
  Answer fresh = fetch(*port, target);
  EXPECT_EQ(fresh.Status, 200);
  EXPECT_EQ(fresh.Body, "fresh");
  EXPECT_NE(fresh.Head.find("\r\nCache-Control: no-store"), std::string::npos) << fresh.Head;

  folders.letClockRunTo(clock.wallNs() + 3'000'000'000);
  EXPECT_TRUE(awaitState(2)) << "the digest was not taken again";
  Answer settled = fetch(*port, target);
  EXPECT_EQ(settled.Status, 200);
  EXPECT_EQ(settled.Body, "fresh");
  EXPECT_NE(settled.Head.find("\r\nCache-Control: public, max-age=31536000, immutable"), std::string::npos)
      << settled.Head;
  front.stop();
  runner.join();
  EXPECT_TRUE(served.ok()) << served.error().message;
}

}  // namespace
}  // namespace quorvel::server
