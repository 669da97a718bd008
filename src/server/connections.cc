// connections.cc
//
// The table of open connections and the sweep over it. The table and each
// connection's file being sent are guarded by one mutex; the deadlines are
// atomics that the library's threads set and the sweep reads.
#include "server/connections.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace quorvel::server {
namespace {

// Refused connections are logged at most this often, as a count.
constexpr std::int64_t kRefusedLineIntervalNs = std::chrono::nanoseconds(std::chrono::seconds(1)).count();

// Connections dropped for their headers are logged at most this often, as a
// count: a client that opens sockets and sends nothing makes one line a
// minute, not one per socket (which journald's rate limit would answer by
// dropping every line for a while, real events too).
constexpr std::int64_t kHeaderTimeoutLineIntervalNs = std::chrono::nanoseconds(std::chrono::minutes(1)).count();

}  // namespace

int connectionCapFor(int wanted, std::uint64_t openFileLimit) {
  if (openFileLimit <= static_cast<std::uint64_t>(kReservedFiles) + 2) return 1;
  std::uint64_t room = (openFileLimit - kReservedFiles) / 2;
  return static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(wanted), room));
}

ConnectionCounts playerCounts(Metrics& metrics) {
  return ConnectionCounts{metrics.OpenConnections, metrics.RefusedConnections, metrics.HeaderTimeouts,
                          metrics.IdleTimeouts};
}

Connections::Connections(ConnectionLimits limits, ConnectionCounts counts, LogSink log, Folders& folders, Clock& clock,
                         DropSocket drop)
    : limits_(limits),
      counts_(counts),
      log_(std::move(log)),
      folders_(folders),
      clock_(clock),
      drop_(std::move(drop)),
      // The first refusal is logged at once, later ones at most every
      // interval; so are drops for headers.
      lastRefusedLineNs_(clock.steadyNs() - kRefusedLineIntervalNs),
      lastHeaderTimeoutLineNs_(clock.steadyNs() - kHeaderTimeoutLineIntervalNs) {}

Connections::~Connections() {
  std::lock_guard lock(mutex_);
  for (Connection* c : open_) delete c;
}

void Connections::note(const std::string& line) {
  if (log_) log_(limits_.Name.empty() ? line : limits_.Name + "：" + line);
}

bool Connections::admit() {
  if (counts_.Open.load(std::memory_order_relaxed) < limits_.Cap) return true;
  if (limits_.MakesRoom && makeRoom()) return true;
  refused_.fetch_add(1);
  add(counts_.Refused);
  return false;
}

// Ends the connection whose headers are due first, which is about to be
// dropped for them anyway; none when no connection waits for its headers.
bool Connections::makeRoom() {
  std::lock_guard lock(mutex_);
  Connection* due = nullptr;
  std::int64_t first = 0;
  for (Connection* c : open_) {
    const std::int64_t deadline = c->HeaderDeadlineNs.load();
    if (deadline != 0 && (due == nullptr || deadline < first)) {
      due = c;
      first = deadline;
    }
  }
  if (due == nullptr) return false;
  due->HeaderDeadlineNs.store(0);
  due->DroppedForRoom.store(true);
  drop_(due->Socket);
  madeRoom_.fetch_add(1);
  return true;
}

Connection* Connections::opened(std::intptr_t socket, std::string peer, std::string address) {
  auto* c = new Connection;
  c->Socket = socket;
  c->Peer = std::move(peer);
  c->Address = std::move(address);
  const std::int64_t now = clock_.steadyNs();
  c->HeaderDeadlineNs.store(now + limits_.HeaderNs);
  c->QuietSinceNs.store(now);
  counts_.Open.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  open_.insert(c);
  return c;
}

void Connections::closed(Connection* c) {
  {
    // Out of the table before the library closes the socket, so that the
    // sweep never shuts down a number reused by another connection.
    std::lock_guard lock(mutex_);
    open_.erase(c);
  }
  // The library closes a connection quiet for the idle time without a word;
  // between requests, that is the only way it ends so late.
  const std::int64_t quietSince = c->QuietSinceNs.load();
  if (quietSince != 0 && !c->HeadersTimedOut.load() && !c->DroppedForRoom.load() &&
      clock_.steadyNs() - quietSince >= limits_.IdleNs / 10 * 9) {
    add(counts_.IdleTimeouts);
  }
  counts_.Open.fetch_sub(1, std::memory_order_relaxed);
  delete c;
}

void Connections::requestStarted(Connection& c) { c.QuietSinceNs.store(0); }

void Connections::headersIn(Connection& c) { c.HeaderDeadlineNs.store(0); }

void Connections::requestEnded(Connection& c) {
  const std::int64_t now = clock_.steadyNs();
  c.HeaderDeadlineNs.store(now + limits_.IdleNs + limits_.HeaderNs);
  c.QuietSinceNs.store(now);
}

void Connections::sending(Connection& c, std::intptr_t file, std::uint64_t end) {
  std::lock_guard lock(mutex_);
  c.SendingFile = file;
  c.SendingEnd = end;
}

void Connections::sendingDone(Connection& c) {
  std::lock_guard lock(mutex_);
  c.SendingFile = -1;
}

void Connections::sweep() {
  std::vector<std::string> dropped;
  const std::int64_t now = clock_.steadyNs();
  {
    std::lock_guard lock(mutex_);
    for (Connection* c : open_) {
      const std::int64_t deadline = c->HeaderDeadlineNs.load();
      if (deadline != 0 && now > deadline) {
        c->HeaderDeadlineNs.store(0);
        c->HeadersTimedOut.store(true);
        add(counts_.HeaderTimeouts);
        drop_(c->Socket);
        ++headerTimeouts_;
        // The one due last is named (of those due together, by its address).
        if (deadline > lastTimedOutDeadlineNs_ || (deadline == lastTimedOutDeadlineNs_ && c->Peer > lastTimedOut_)) {
          lastTimedOutDeadlineNs_ = deadline;
          lastTimedOut_ = c->Peer;
        }
      }
      // A file cut short in place can no longer fill the length announced;
      // the library would wait for the rest until the idle limit, so the
      // connection ends now.
      if (c->SendingFile >= 0 && folders_.openFileSize(c->SendingFile) < c->SendingEnd) {
        c->SendingFile = -1;
        drop_(c->Socket);
        dropped.push_back(c->Peer + " 发送中的文件被截短，已断开");
      }
    }
  }
  for (const auto& line : dropped) note(line);
  if (clock_.steadyNs() - lastRefusedLineNs_ >= kRefusedLineIntervalNs) noteRefused();
  if (clock_.steadyNs() - lastHeaderTimeoutLineNs_ >= kHeaderTimeoutLineIntervalNs) noteHeaderTimeouts();
}

void Connections::finish() {
  noteRefused();
  noteHeaderTimeouts();
}

void Connections::noteRefused() {
  const std::uint64_t refused = refused_.exchange(0);
  const std::uint64_t madeRoom = madeRoom_.exchange(0);
  if (refused == 0 && madeRoom == 0) return;
  lastRefusedLineNs_ = clock_.steadyNs();
  const std::string atCap = "连接数已达上限 " + std::to_string(limits_.Cap);
  if (refused > 0) note(atCap + "，已拒绝 " + std::to_string(refused) + " 个新连接");
  if (madeRoom > 0) note(atCap + "，为新连接断开了 " + std::to_string(madeRoom) + " 个等待请求头最久的连接");
}

void Connections::noteHeaderTimeouts() {
  if (headerTimeouts_ == 0) return;
  lastHeaderTimeoutLineNs_ = clock_.steadyNs();
  note(std::to_string(headerTimeouts_) + " 个连接未在时限内发来请求头，已断开（最后一个来自 " + lastTimedOut_ + "）");
  headerTimeouts_ = 0;
  lastTimedOutDeadlineNs_ = 0;
  lastTimedOut_.clear();
}

}  // namespace quorvel::server
