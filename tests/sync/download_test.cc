// The download queue against a scripted stand-in for the HTTP client: every
// URL gets a status, body chunks, a cut-off or no response at all, and tests
// can hold requests at a gate to see what the queue does meanwhile.
#include "sync/download.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/names.h"
#include "common/sha256.h"
#include "local/temporary_files.h"
#include "support/scratch_dir.h"
#include "wire/mod_list.h"

namespace quorvel::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBase = "http://mods.test:25555";
// Only a guard against a hang: no test waits this long when it passes.
constexpr auto kPatience = 60s;

std::string sha256Text(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return digestText(sha.finish());
}

std::string patterned(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 31 + (i >> 9));
  return bytes;
}

struct Reply {
  std::optional<std::string> noResponse;  // failure text when no response is obtained
  int code = 200;
  std::string reason = "OK";
  std::vector<std::string> chunks;
  std::optional<std::string> cutOff;    // failure text after the chunks
  std::optional<std::uint64_t> length;  // the length the response announces
};

Reply okReply(const std::string& body, std::size_t chunkSize = 16 * 1024) {
  Reply reply;
  for (std::size_t at = 0; at < body.size(); at += chunkSize) reply.chunks.push_back(body.substr(at, chunkSize));
  return reply;
}

// Counts arrivals and holds them until opened, by open() or by the arrival
// that makes `opensAt` wait at once; a guard ends every wait.
class Gate {
 public:
  explicit Gate(int opensAt = 0) : opensAt_(opensAt) {}
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    mostWaiting_ = std::max(mostWaiting_, waiting_);
    if (opensAt_ > 0 && waiting_ >= opensAt_) open_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, kPatience, [&] { return open_; });
    --waiting_;
  }
  bool awaitWaiting(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return waiting_ >= count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  int mostWaiting() {
    std::lock_guard lock(mutex_);
    return mostWaiting_;
  }

 private:
  const int opensAt_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  int mostWaiting_ = 0;
  bool open_ = false;
};

class FakeHttpClient : public HttpClient {
 public:
  void serve(const std::string& name, Reply reply) { replies_[kBase + wire::downloadTarget(name)] = std::move(reply); }
  void serveAll(Reply reply) { fallback_ = std::move(reply); }

  // Runs at the start of every request, e.g. a gate.
  std::function<void()> onRequest;
  // Runs after the first chunk of a body has been handed over.
  std::function<void()> afterFirstChunk;

  std::vector<std::string> requested() {
    std::lock_guard lock(mutex_);
    return requested_;
  }
  // Body pieces handed to the queue so far, all requests together.
  int chunksHanded() {
    std::lock_guard lock(mutex_);
    return chunksHanded_;
  }

  HttpOutcome get(const std::string& url, const HttpHandlers& handlers) override {
    {
      std::lock_guard lock(mutex_);
      requested_.push_back(url);
    }
    if (onRequest) onRequest();
    auto found = replies_.find(url);
    Reply reply = found != replies_.end() ? found->second : fallback_.value_or(Reply{{}, 404, "Not Found", {}, {}, {}});

    HttpOutcome outcome;
    if (reply.noResponse) {
      outcome.Failure = fail(*reply.noResponse);
      return outcome;
    }
    outcome.Responded = true;
    outcome.Status = HttpStatus{reply.code, reply.reason, reply.length, {}};
    if (auto s = handlers.onResponse(outcome.Status); !s) {
      outcome.Failure = s.error();
      return outcome;
    }
    for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
      {
        std::lock_guard lock(mutex_);
        ++chunksHanded_;
      }
      if (auto s = handlers.onBody(reply.chunks[i]); !s) {
        outcome.Failure = s.error();
        return outcome;
      }
      if (i == 0 && afterFirstChunk) afterFirstChunk();
    }
    if (reply.cutOff) outcome.Failure = fail(*reply.cutOff);
    return outcome;
  }

 private:
  std::map<std::string, Reply> replies_;
  std::optional<Reply> fallback_;
  std::mutex mutex_;
  std::vector<std::string> requested_;
  int chunksHanded_ = 0;
};

class Log {
 public:
  LogSink sink() {
    return [this](const std::string& message) {
      std::lock_guard lock(mutex_);
      lines_.push_back(message);
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool awaitLine(const std::string& line) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (std::find(lines_.begin(), lines_.end(), line) != lines_.end()) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::string queuedLine(int k, int n, const std::string& name) {
  return "(" + std::to_string(k) + "/" + std::to_string(n) + ") 已加入下载队列：" + name;
}

// A single item's lines: the producer's, and the one worker line, which may
// come first (the producer logs only once its put has returned).
std::string workerLineOfOne(const std::vector<std::string>& lines, const std::string& name) {
  std::vector<std::string> rest;
  bool queued = false;
  for (const auto& line : lines) {
    if (line == "(1/1) 已加入下载队列：" + name) queued = true;
    else rest.push_back(line);
  }
  EXPECT_TRUE(queued);
  EXPECT_EQ(rest.size(), 1u);
  return rest.empty() ? std::string() : rest.front();
}

// "下载队列 7：..." -> 7, or -1 for any other line.
int workerOf(const std::string& line) {
  const std::string head = "下载队列 ";
  if (line.rfind(head, 0) != 0 || line.size() < head.size() + 1) return -1;
  char digit = line[head.size()];
  if (digit < '0' || digit > '9' || line.compare(head.size() + 1, 3, "：") != 0) return -1;
  return digit - '0';
}

// The line with its worker number replaced by "#", so that it can be
// compared whole whichever worker wrote it.
std::string anyWorker(const std::string& line) {
  if (workerOf(line) < 0) return line;
  std::string out = line;
  out[std::string("下载队列 ").size()] = '#';
  return out;
}

// The mods folder is "mods" in the scratch directory, so that tests can put
// things beside it.
class DownloadQueueTest : public test_support::ScratchDirTest {
 protected:
  DownloadQueueTest() : ScratchDirTest("quorvel-queue") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ScratchDirTest::SetUp());
    root_ = scratch();
    mods_ = root_ + "/mods";
    fs::create_directory(mods_);
  }

  std::vector<std::string> run(const std::vector<wire::Mod>& mods, const std::string& folder) {
    failed_ = runDownloadQueue(client_, kBase, folder, mods, log_.sink());
    return log_.lines();
  }
  std::vector<std::string> run(const std::vector<wire::Mod>& mods) { return run(mods, mods_); }
  std::vector<std::string> runRefusing(const std::vector<wire::Mod>& mods,
                                       const std::map<std::string, Error>& refused) {
    runDownloadQueue(client_, kBase, mods_, mods, log_.sink(), nullptr, refused);
    return log_.lines();
  }

  static std::set<std::string> entries(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
  }
  // Descriptors of this process that refer to anything below `folder`.
  static std::vector<std::string> openFilesUnder(const std::string& folder) {
    std::vector<std::string> open;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      auto target = fs::read_symlink(e.path(), ec);
      if (!ec && target.string().rfind(folder, 0) == 0) open.push_back(target.string());
    }
    return open;
  }

  std::string root_;
  std::string mods_;
  FakeHttpClient client_;
  Log log_;
  std::size_t failed_ = 0;  // what the last run() returned
};

TEST_F(DownloadQueueTest, ThreeItemsAreQueuedInOrderAndEachFinishesOnce) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.jar", patterned(100 * 1024 + 7, 'a')},
      {"My Mod-1.2.jar", patterned(3 * 1024 * 1024, 'm')},
      {"模组.jar", patterned(1, 'z')},
  };
  std::vector<wire::Mod> mods;
  for (const auto& [name, body] : files) {
    client_.serve(name, okReply(body));
    mods.push_back(wire::Mod{name, sha256Text(body)});
  }

  // Returning at all means all ten workers counted out, the seven without an
  // item included.
  auto lines = run(mods);

  std::vector<std::string> queued, finished, other;
  for (const auto& line : lines) {
    if (line.find("已加入下载队列") != std::string::npos) queued.push_back(line);
    else if (line.rfind("下载完成：", 0) == 0) finished.push_back(line);
    else other.push_back(line);
  }
  EXPECT_EQ(queued, (std::vector<std::string>{queuedLine(1, 3, "a.jar"), queuedLine(2, 3, "My Mod-1.2.jar"),
                                              queuedLine(3, 3, "模组.jar")}));
  EXPECT_EQ(std::multiset<std::string>(finished.begin(), finished.end()),
            (std::multiset<std::string>{"下载完成：a.jar", "下载完成：My Mod-1.2.jar", "下载完成：模组.jar"}));
  EXPECT_TRUE(other.empty()) << other.front();
  EXPECT_EQ(failed_, 0u);

  auto requested = client_.requested();
  EXPECT_EQ(std::set<std::string>(requested.begin(), requested.end()),
            (std::set<std::string>{kBase + "/download?file=a.jar", kBase + "/download?file=My+Mod-1.2.jar",
                                   kBase + "/download?file=%E6%A8%A1%E7%BB%84.jar"}));
  EXPECT_EQ(requested.size(), 3u);

  EXPECT_EQ(entries(mods_), (std::set<std::string>{"a.jar", "My Mod-1.2.jar", "模组.jar"}));
  for (const auto& [name, body] : files) EXPECT_TRUE(readFile(mods_ + "/" + name) == body) << name;
  EXPECT_EQ(openFilesUnder(mods_), std::vector<std::string>{});
}

TEST_F(DownloadQueueTest, ProducerWaitsOnceTenRunAndTenWait) {
  constexpr int kItems = 25;
  Gate gate;
  client_.onRequest = [&] { gate.pass(); };
  std::vector<wire::Mod> mods;
  for (int i = 1; i <= kItems; ++i) {
    std::string name = "m" + std::to_string(i) + ".jar";
    std::string body = patterned(1000 + i, static_cast<char>(i));
    client_.serve(name, okReply(body, 100));
    mods.push_back(wire::Mod{name, sha256Text(body)});
  }

  std::thread producer([&] { run(mods); });
  // Ten workers hold an item each at the gate and ten items wait in the queue.
  ASSERT_TRUE(gate.awaitWaiting(10));
  ASSERT_TRUE(log_.awaitLine(queuedLine(20, kItems, "m20.jar")));
  EXPECT_EQ(gate.waiting(), 10);
  gate.open();
  producer.join();

  auto lines = log_.lines();
  auto firstFinished =
      std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("下载完成：", 0) == 0; });
  auto item21 = std::find(lines.begin(), lines.end(), queuedLine(21, kItems, "m21.jar"));
  ASSERT_NE(firstFinished, lines.end());
  ASSERT_NE(item21, lines.end());
  EXPECT_LT(firstFinished, item21) << "item 21 was queued before any worker had finished an item";

  std::vector<std::string> queued;
  int finished = 0;
  for (const auto& line : lines) {
    if (line.find("已加入下载队列") != std::string::npos) queued.push_back(line);
    if (line.rfind("下载完成：", 0) == 0) ++finished;
  }
  ASSERT_EQ(queued.size(), static_cast<std::size_t>(kItems));
  for (int k = 1; k <= kItems; ++k) EXPECT_EQ(queued[k - 1], queuedLine(k, kItems, "m" + std::to_string(k) + ".jar"));
  EXPECT_EQ(finished, kItems);
  EXPECT_EQ(gate.mostWaiting(), 10) << "exactly ten downloads run at once";
  EXPECT_EQ(entries(mods_).size(), static_cast<std::size_t>(kItems));
}

TEST_F(DownloadQueueTest, UnreachableServerFailsEveryItemOnSomeWorker) {
  constexpr int kItems = 25;
  const std::string refused = "Failed to connect to mods.test port 25555: Connection refused";
  Reply none;
  none.noResponse = refused;
  client_.serveAll(none);
  // The first ten items are held until every worker has one, so each worker
  // number shows up at least once.
  Gate gate;
  client_.onRequest = [&] { gate.pass(); };
  std::vector<wire::Mod> mods;
  for (int i = 1; i <= kItems; ++i) mods.push_back(wire::Mod{"u" + std::to_string(i) + ".jar", sha256Text("x")});

  std::thread producer([&] { run(mods); });
  ASSERT_TRUE(gate.awaitWaiting(10));
  gate.open();
  producer.join();

  std::multiset<std::string> failures;
  std::set<int> workers;
  for (const auto& line : log_.lines()) {
    if (line.find("已加入下载队列") != std::string::npos) continue;
    int worker = workerOf(line);
    EXPECT_GE(worker, 0) << line;
    workers.insert(worker);
    failures.insert(anyWorker(line));
  }
  std::multiset<std::string> expected;
  for (const auto& mod : mods) expected.insert("下载队列 #：错误：无法下载 mod " + mod.Name + " - " + refused);
  EXPECT_EQ(failures, expected);
  EXPECT_EQ(failed_, static_cast<std::size_t>(kItems));
  EXPECT_EQ(workers, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(entries(mods_).empty());
}

// Each case fails the download of a.jar; the earlier a.jar must survive
// whole and no temporary file may remain.
TEST_F(DownloadQueueTest, FailedDownloadLeavesEarlierFileAndNoTemporaryFile) {
  const std::string earlier = "earlier contents of a.jar";
  const std::string wanted = patterned(200 * 1024, 'w');
  const std::string url = kBase + "/download?file=a.jar";
  struct Case {
    std::string what;
    Reply reply;
    std::string line;
  };
  Reply notFound{{}, 404, "Not Found", {"<html>not here</html>"}, {}, {}};
  Reply serverError{{}, 500, "", {"oops"}, {}, {}};
  Reply movedWithoutFollow{{}, 302, "Found", {}, {}, {}};
  Reply none{"Failed to connect to mods.test port 25555: Connection refused", 200, "OK", {}, {}, {}};
  Reply cutOff = okReply(wanted.substr(0, 100 * 1024));
  cutOff.cutOff = "transfer closed with 104857 bytes remaining to read";
  Reply otherBody = okReply(patterned(200 * 1024, 'x'));
  Reply emptyBody = okReply("");
  const std::vector<Case> cases = {
      {"404", notFound, "下载队列 #：错误：无法下载 mod a.jar - Get \"" + url + "\": HTTP 404 Not Found"},
      {"500 without reason", serverError, "下载队列 #：错误：无法下载 mod a.jar - Get \"" + url + "\": HTTP 500"},
      {"final 302", movedWithoutFollow, "下载队列 #：错误：无法下载 mod a.jar - Get \"" + url + "\": HTTP 302 Found"},
      {"no response", none,
       "下载队列 #：错误：无法下载 mod a.jar - Failed to connect to mods.test port 25555: Connection refused"},
      {"cut off", cutOff,
       "下载队列 #：错误：无法保存 mod 文件 a.jar - transfer closed with 104857 bytes remaining to read"},
      {"digest mismatch", otherBody,
       "下载队列 #：错误：无法保存 mod 文件 a.jar - Get \"" + url + "\": digest mismatch: the list names " +
           sha256Text(wanted) + ", the body received has " + sha256Text(patterned(200 * 1024, 'x'))},
      {"empty body", emptyBody,
       "下载队列 #：错误：无法保存 mod 文件 a.jar - Get \"" + url + "\": digest mismatch: the list names " +
           sha256Text(wanted) + ", the body received has " + sha256Text("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(mods_);
    fs::create_directory(mods_);
    writeFile(mods_ + "/a.jar", earlier);
    writeFile(mods_ + "/keep.jar", "keep");
    FakeHttpClient client;
    client.serve("a.jar", c.reply);
    Log log;
    EXPECT_EQ(runDownloadQueue(client, kBase, mods_, {wire::Mod{"a.jar", sha256Text(wanted)}}, log.sink()), 1u);

    EXPECT_EQ(anyWorker(workerLineOfOne(log.lines(), "a.jar")), c.line);
    EXPECT_EQ(readFile(mods_ + "/a.jar"), earlier);
    EXPECT_EQ(entries(mods_), (std::set<std::string>{"a.jar", "keep.jar"}));
    EXPECT_EQ(openFilesUnder(mods_), std::vector<std::string>{});
  }
}

// A listed size bounds the body: it is taken whole only at exactly that
// size, a body announced at another is not taken at all, and a longer one
// is abandoned at the first piece past the size, which is never written.
TEST_F(DownloadQueueTest, ListedSizeBoundsTheBody) {
  const std::string earlier = "earlier contents of a.jar";
  const std::string wanted = patterned(100 * 1024, 'w');
  const std::string url = kBase + "/download?file=a.jar";
  struct Case {
    std::string what;
    std::uint64_t size;
    std::string body;
    Reply reply;
    std::string line;
    int chunks;  // handed to the queue
  };
  Reply exact = okReply(wanted);
  exact.length = wanted.size();
  Reply announcedLonger = okReply(wanted);
  announcedLonger.length = std::uint64_t{1500} * 1000 * 1000;
  Reply announcedShorter = okReply(wanted);
  announcedShorter.length = 27;
  // Unannounced, as a chunked or gzip body comes: 1 MiB for 100 KiB listed.
  Reply longer = okReply(wanted + patterned(924 * 1024, 'x'));
  Reply shorter = okReply(wanted.substr(0, 60 * 1024));
  Reply otherBytes = okReply(patterned(100 * 1024, 'o'));
  const std::vector<Case> cases = {
      {"exactly the listed size", wanted.size(), wanted, exact, "下载完成：a.jar", 7},
      {"nothing, listed as nothing", 0, "", okReply(""), "下载完成：a.jar", 0},
      {"announced longer", wanted.size(), wanted, announcedLonger,
       "下载队列 #：错误：无法下载 mod a.jar - Get \"" + url +
           "\": the response announces 1500000000 bytes, the list names 102400",
       0},
      {"announced shorter", wanted.size(), wanted, announcedShorter,
       "下载队列 #：错误：无法下载 mod a.jar - Get \"" + url +
           "\": the response announces 27 bytes, the list names 102400",
       0},
      {"longer, unannounced", wanted.size(), wanted, longer,
       "下载队列 #：错误：无法保存 mod 文件 a.jar - Get \"" + url +
           "\": the body is longer than the 102400 bytes the list names",
       7},
      {"a byte where nothing is listed", 0, "", okReply("x"),
       "下载队列 #：错误：无法保存 mod 文件 a.jar - Get \"" + url +
           "\": the body is longer than the 0 bytes the list names",
       1},
      {"shorter", wanted.size(), wanted, shorter,
       "下载队列 #：错误：无法保存 mod 文件 a.jar - Get \"" + url +
           "\": the body holds 61440 bytes, the list names 102400",
       4},
      {"the listed size, other bytes", wanted.size(), wanted, otherBytes,
       "下载队列 #：错误：无法保存 mod 文件 a.jar - Get \"" + url + "\": digest mismatch: the list names " +
           sha256Text(wanted) + ", the body received has " + sha256Text(patterned(100 * 1024, 'o')),
       7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(mods_);
    fs::create_directory(mods_);
    writeFile(mods_ + "/a.jar", earlier);
    FakeHttpClient client;
    client.serve("a.jar", c.reply);
    Log log;
    runDownloadQueue(client, kBase, mods_, {wire::Mod{"a.jar", sha256Text(c.body), c.size}}, log.sink());

    EXPECT_EQ(anyWorker(workerLineOfOne(log.lines(), "a.jar")), c.line);
    EXPECT_EQ(client.chunksHanded(), c.chunks);
    EXPECT_TRUE(readFile(mods_ + "/a.jar") == (c.line.starts_with("下载完成") ? c.body : earlier));
    EXPECT_EQ(entries(mods_), std::set<std::string>{"a.jar"});
    EXPECT_EQ(openFilesUnder(mods_), std::vector<std::string>{});
  }
}

// A name the reconciliation refused (one Windows takes for another listed
// name) is logged with its failure and never fetched; the others go on.
TEST_F(DownloadQueueTest, RefusedNamesAreLoggedUnfetched) {
  client_.serveAll(okReply("bytes"));
  writeFile(mods_ + "/mod.jar", "the player's");
  const std::map<std::string, Error> refused = {{"Mod.jar", fail("the list also names \"mod.jar\"")},
                                                {"mod.jar", fail("the list also names \"Mod.jar\"")}};
  auto lines = runRefusing({wire::Mod{"Mod.jar", sha256Text("bytes")}, wire::Mod{"mod.jar", sha256Text("bytes")},
                            wire::Mod{"other.jar", sha256Text("bytes")}},
                           refused);

  std::multiset<std::string> shown;
  for (const auto& line : lines) {
    if (line.find("已加入下载队列") == std::string::npos) shown.insert(anyWorker(line));
  }
  EXPECT_EQ(shown, (std::multiset<std::string>{
                       "下载队列 #：错误：无法创建 mod 文件 Mod.jar - the list also names \"mod.jar\"",
                       "下载队列 #：错误：无法创建 mod 文件 mod.jar - the list also names \"Mod.jar\"",
                       "下载完成：other.jar",
                   }));
  EXPECT_EQ(client_.requested(), std::vector<std::string>{kBase + "/download?file=other.jar"});
  EXPECT_EQ(readFile(mods_ + "/mod.jar"), "the player's");
  EXPECT_EQ(entries(mods_), (std::set<std::string>{"mod.jar", "other.jar"}));
}

TEST_F(DownloadQueueTest, SuccessReplacesEarlierFileAndHandlesEmptyBody) {
  const std::string body = patterned(50 * 1024, 'n');
  writeFile(mods_ + "/a.jar", "old");
  client_.serve("a.jar", okReply(body, 1000));
  client_.serve("empty.jar", okReply(""));
  auto lines = run({wire::Mod{"a.jar", sha256Text(body)}, wire::Mod{"empty.jar", sha256Text("")}});

  EXPECT_EQ(std::count(lines.begin(), lines.end(), "下载完成：a.jar"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "下载完成：empty.jar"), 1);
  EXPECT_TRUE(readFile(mods_ + "/a.jar") == body);
  EXPECT_TRUE(fs::is_regular_file(mods_ + "/empty.jar"));
  EXPECT_EQ(fs::file_size(mods_ + "/empty.jar"), 0u);
  EXPECT_EQ(entries(mods_), (std::set<std::string>{"a.jar", "empty.jar"}));
}

TEST_F(DownloadQueueTest, LinkAtDestinationIsReplacedAndItsTargetUntouched) {
  const std::string outside = root_ + "/outside";
  fs::create_directory(outside);
  writeFile(outside + "/target.jar", "outside contents");
  fs::create_symlink(outside + "/target.jar", mods_ + "/a.jar");
  const std::string body = patterned(64 * 1024, 'l');
  client_.serve("a.jar", okReply(body));

  auto lines = run({wire::Mod{"a.jar", sha256Text(body)}});

  EXPECT_EQ(std::count(lines.begin(), lines.end(), "下载完成：a.jar"), 1);
  EXPECT_FALSE(fs::is_symlink(mods_ + "/a.jar"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(mods_ + "/a.jar")));
  EXPECT_TRUE(readFile(mods_ + "/a.jar") == body);
  EXPECT_EQ(readFile(outside + "/target.jar"), "outside contents");
  EXPECT_EQ(entries(outside), std::set<std::string>{"target.jar"});
  EXPECT_EQ(entries(mods_), std::set<std::string>{"a.jar"});
}

TEST_F(DownloadQueueTest, NamesThatAreNotPlainFileNamesAreRefusedUnfetched) {
  const std::vector<std::string> names = {
      "../x.jar", "..\\x.jar", "a\\b.jar", "c:x.jar", std::string("a\0b.jar", 7), "sub/x.jar", "", ".", "..",
  };
  client_.serveAll(okReply("anything"));
  std::vector<wire::Mod> mods;
  for (const auto& name : names) mods.push_back(wire::Mod{name, sha256Text("anything")});
  fs::create_directory(mods_ + "/sub");

  auto lines = run(mods);

  std::multiset<std::string> failures, expected;
  for (const auto& line : lines) {
    if (line.find("已加入下载队列") == std::string::npos) failures.insert(anyWorker(line));
  }
  for (const auto& name : names) {
    expected.insert("下载队列 #：错误：无法创建 mod 文件 " + name + " - " + checkPlainFileName(name).error().message);
  }
  EXPECT_EQ(failures, expected);
  EXPECT_EQ(failed_, names.size());
  EXPECT_TRUE(client_.requested().empty()) << "a refused name is not fetched";
  EXPECT_EQ(entries(root_), std::set<std::string>{"mods"});
  EXPECT_EQ(entries(mods_), std::set<std::string>{"sub"});
  EXPECT_TRUE(entries(mods_ + "/sub").empty());
}

TEST_F(DownloadQueueTest, NameListedTwiceUsesTwoTemporaryFilesAndEndsWithOneFile) {
  const std::string body = patterned(300 * 1024, 't');
  client_.serve("a.jar", okReply(body));
  writeFile(mods_ + "/a.jar", "earlier");
  // Both downloads stop after their first chunk until the other has got
  // there too; the second to arrive looks at the folder while both are held.
  Gate midway(2);
  std::mutex arrivedMutex;
  int arrived = 0;
  std::set<std::string> seenMidway;
  client_.afterFirstChunk = [&] {
    {
      std::lock_guard lock(arrivedMutex);
      if (++arrived == 2) seenMidway = entries(mods_);
    }
    midway.pass();
  };

  auto lines = run({wire::Mod{"a.jar", sha256Text(body)}, wire::Mod{"a.jar", sha256Text(body)}});

  EXPECT_EQ(midway.mostWaiting(), 2) << "the two downloads did not overlap";
  seenMidway.erase("a.jar");
  ASSERT_EQ(seenMidway.size(), 2u) << "the two downloads shared one temporary file";
  for (const auto& temp : seenMidway) {
    EXPECT_EQ(temp.front(), '.') << temp << " is not hidden";
    EXPECT_FALSE(temp.ends_with(".jar")) << temp << " could pass for a mod";
  }
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "下载完成：a.jar"), 2);
  EXPECT_EQ(entries(mods_), std::set<std::string>{"a.jar"});
  EXPECT_TRUE(readFile(mods_ + "/a.jar") == body);
}

TEST_F(DownloadQueueTest, TemporaryNameNeverEndsInTheModsOwnExtension) {
  const std::string body = "partial-looking mod";
  client_.serve("x.part", okReply(body));
  std::set<std::string> seen;
  client_.afterFirstChunk = [&] { seen = entries(mods_); };

  auto lines = run({wire::Mod{"x.part", sha256Text(body)}});

  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.begin()->front(), '.');
  EXPECT_FALSE(seen.begin()->ends_with(".part")) << *seen.begin();
  EXPECT_EQ(entries(mods_), std::set<std::string>{"x.part"});
}

// A sweep for leftovers while downloads are under way (another run starting
// on the same folder) passes their temporary files over.
TEST_F(DownloadQueueTest, SweepDuringTheDownloadsLeavesTheirTemporaryFiles) {
  const std::vector<wire::Mod> mods = {{"a.jar", sha256Text(patterned(100 * 1024, 'a'))},
                                       {"b.jar", sha256Text(patterned(100 * 1024, 'b'))}};
  client_.serve("a.jar", okReply(patterned(100 * 1024, 'a')));
  client_.serve("b.jar", okReply(patterned(100 * 1024, 'b')));
  Gate midway(2);
  std::mutex sweptMutex;
  int arrived = 0;
  std::set<std::string> seenMidway;
  std::vector<std::string> swept = {"not swept"};
  client_.afterFirstChunk = [&] {
    {
      std::lock_guard lock(sweptMutex);
      if (++arrived == 2) {
        seenMidway = entries(mods_);
        swept = local::removeLeftovers(mods_);
      }
    }
    midway.pass();
  };

  auto lines = run(mods);

  ASSERT_EQ(seenMidway.size(), 2u);
  for (const auto& name : seenMidway) EXPECT_TRUE(local::isTemporaryName(name)) << name;
  EXPECT_EQ(swept, std::vector<std::string>{});
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "下载完成：a.jar"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "下载完成：b.jar"), 1);
  EXPECT_EQ(entries(mods_), (std::set<std::string>{"a.jar", "b.jar"}));
}

TEST_F(DownloadQueueTest, MissingModsFolderFailsEveryItemAtCreation) {
  const std::string missing = root_ + "/no-such-mods";
  client_.serveAll(okReply("bytes"));
  std::vector<wire::Mod> mods = {
      {"a.jar", sha256Text("bytes")}, {"b.jar", sha256Text("bytes")}, {"c.jar", sha256Text("bytes")}};

  auto lines = run(mods, missing);

  std::set<std::string> failed;
  for (const auto& line : lines) {
    if (line.find("已加入下载队列") != std::string::npos) continue;
    std::string shown = anyWorker(line);
    for (const auto& mod : mods) {
      std::string head = "下载队列 #：错误：无法创建 mod 文件 " + mod.Name + " - open " + missing + "/.";
      if (shown.rfind(head, 0) == 0 && shown.ends_with(": No such file or directory")) failed.insert(mod.Name);
    }
  }
  EXPECT_EQ(failed, (std::set<std::string>{"a.jar", "b.jar", "c.jar"}));
  EXPECT_EQ(failed_, 3u);
  EXPECT_EQ(lines.size(), 6u);
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(DownloadQueueTest, DirectoryAtDestinationIsLeftAndTemporaryFileRemoved) {
  fs::create_directory(mods_ + "/a.jar");
  writeFile(mods_ + "/a.jar/inside", "x");
  client_.serve("a.jar", okReply("new"));

  auto lines = run({wire::Mod{"a.jar", sha256Text("new")}});

  std::string shown = anyWorker(workerLineOfOne(lines, "a.jar"));
  EXPECT_EQ(shown.rfind("下载队列 #：错误：无法保存 mod 文件 a.jar - rename ", 0), 0u) << shown;
  EXPECT_TRUE(shown.ends_with(": Is a directory")) << shown;
  EXPECT_EQ(entries(mods_), std::set<std::string>{"a.jar"});
  EXPECT_EQ(entries(mods_ + "/a.jar"), std::set<std::string>{"inside"});
}

// A write fails once the temporary file reaches the file size limit; the
// limit is set in a child process so that the test process keeps its own.
TEST_F(DownloadQueueTest, WriteErrorLeavesEarlierFileAndNoTemporaryFile) {
  const std::string earlier = "earlier";
  writeFile(mods_ + "/a.jar", earlier);
  const std::string body = patterned(512 * 1024, 'e');
  client_.serve("a.jar", okReply(body));
  const std::string logPath = root_ + "/child.log";

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{64 * 1024, 64 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    Log log;
    runDownloadQueue(client_, kBase, mods_, {wire::Mod{"a.jar", sha256Text(body)}}, log.sink());
    std::ofstream out(logPath, std::ios::binary);
    for (const auto& line : log.lines()) out << line << '\n';
    out.close();
    ::_exit(out ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::vector<std::string> lines;
  std::ifstream in(logPath);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string shown = anyWorker(workerLineOfOne(lines, "a.jar"));
  EXPECT_EQ(shown.rfind("下载队列 #：错误：无法保存 mod 文件 a.jar - write " + mods_ + "/.", 0), 0u) << shown;
  EXPECT_TRUE(shown.ends_with(": File too large")) << shown;
  EXPECT_EQ(readFile(mods_ + "/a.jar"), earlier);
  EXPECT_EQ(entries(mods_), std::set<std::string>{"a.jar"});
}

TEST_F(DownloadQueueTest, NewFileGetsReadWriteBitsLessUmask) {
  client_.serve("a.jar", okReply("bits"));
  mode_t before = ::umask(027);
  run({wire::Mod{"a.jar", sha256Text("bits")}});
  ::umask(before);

  struct stat st {};
  ASSERT_EQ(::stat((mods_ + "/a.jar").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// What a status line reads while the queue runs: counted as the body
// arrives, not only when the item ends.
TEST_F(DownloadQueueTest, ProgressIsCountedAsTheBodyArrives) {
  const std::string body = patterned(64 * 1024, 'p');
  Reply reply = okReply(body, 16 * 1024);
  reply.length = body.size();
  client_.serve("a.jar", reply);
  DownloadProgress progress;
  std::optional<DownloadCounts> midway;
  client_.afterFirstChunk = [&] { midway = readCounts(progress); };
  runDownloadQueue(client_, kBase, mods_, {wire::Mod{"a.jar", sha256Text(body)}}, log_.sink(), &progress);

  ASSERT_TRUE(midway);
  EXPECT_EQ(midway->Done, 0u);
  EXPECT_EQ(midway->Sized, 1u);
  EXPECT_EQ(midway->BytesExpected, body.size());
  EXPECT_EQ(midway->BytesReceived, 16u * 1024);
  const DownloadCounts end = readCounts(progress);
  EXPECT_EQ(end.Done, 1u);
  EXPECT_EQ(end.BytesReceived, body.size());
  EXPECT_EQ(end.BytesExpected, body.size());
}

TEST_F(DownloadQueueTest, ProgressSettlesForEveryEnding) {
  const std::string sized = patterned(200 * 1024, 's');
  const std::string cut = patterned(100 * 1024, 'c');
  const std::string unsized = patterned(30 * 1024, 'u');
  Reply sizedReply = okReply(sized);
  sizedReply.length = sized.size();
  // Announces 100 KiB and is cut off after 40: the 60 never come.
  Reply cutReply = okReply(cut.substr(0, 40 * 1024));
  cutReply.length = cut.size();
  cutReply.cutOff = "transfer closed with 61440 bytes remaining to read";
  Reply none;
  none.noResponse = "Failed to connect to mods.test port 25555: Connection refused";
  client_.serve("sized.jar", sizedReply);
  client_.serve("cut.jar", cutReply);
  client_.serve("unsized.jar", okReply(unsized));  // chunked or gzip: no length
  client_.serve("unreachable.jar", none);
  client_.serve("missing.jar", Reply{{}, 404, "Not Found", {"gone"}, {}, {}});

  DownloadProgress progress;
  const std::size_t failed =
      runDownloadQueue(client_, kBase, mods_,
                       {wire::Mod{"sized.jar", sha256Text(sized)}, wire::Mod{"cut.jar", sha256Text(cut)},
                        wire::Mod{"unsized.jar", sha256Text(unsized)}, wire::Mod{"unreachable.jar", sha256Text("x")},
                        wire::Mod{"missing.jar", sha256Text("x")}, wire::Mod{"../bad.jar", sha256Text("x")}},
                       log_.sink(), &progress);
  // Each of the four that failed counts once; the two that arrived do not.
  EXPECT_EQ(failed, 4u);

  const DownloadCounts c = readCounts(progress);
  EXPECT_EQ(c.Done, 6u);
  EXPECT_EQ(c.Sized, 2u);
  EXPECT_EQ(c.Unsized, 1u);
  EXPECT_EQ(c.Unanswered, 3u);  // no response, an error status, a refused name
  EXPECT_EQ(c.BytesReceived, sized.size() + 40 * 1024 + unsized.size());
  EXPECT_EQ(c.BytesExpected, sized.size() + 40 * 1024);
}

}  // namespace
}  // namespace quorvel::sync
