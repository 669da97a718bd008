// connections.h
//
// The open connections of one listener and the limits kept on them, apart
// from the HTTP library: the cap (a connection over it is refused, or makes
// room by ending the one that has waited longest for its headers; either is
// logged as a count at most once a second), the time a request's headers
// must arrive in (the connections dropped for it are logged as a count at
// most once a minute, so that a flood of them cannot crowd the log), the
// idle time it counts closings by, and a file being sent that is cut short
// in place, which can no longer fill the length its answer announced. Time
// is read from the Clock given, so that a
// test moves it on; sweep() is one pass of the thread that enforces the
// limits. The library's threads call the events of a connection (one
// thread per connection at a time) while the sweep runs on its own thread:
// every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

#include "common/clock.h"
#include "common/log_sink.h"
#include "server/folders.h"
#include "server/metrics.h"

namespace quorvel::server {

// Open files the process keeps for itself beside its connections (standard
// streams, listening socket, event loops, folder watch, digests).
inline constexpr int kReservedFiles = 64;

// The connection cap the open-file limit allows: each connection may hold a
// file it sends besides its socket.
int connectionCapFor(int wanted, std::uint64_t openFileLimit);

// One open connection, from accept to close.
struct Connection {
  std::intptr_t Socket = -1;
  std::string Peer;     // address and port, for the event lines
  std::string Address;  // the address alone, for the access log
  // Since when nothing has been asked (steady clock); 0 while a request runs.
  std::atomic<std::int64_t> QuietSinceNs{0};
  std::atomic<bool> HeadersTimedOut{false};  // dropped by the sweep
  std::atomic<bool> DroppedForRoom{false};   // dropped to make room for a new one
  // When its headers must be in by (steady clock); 0 while a request is
  // being answered.
  std::atomic<std::int64_t> HeaderDeadlineNs{0};
  // The file being sent and the size it must keep for the answer to be
  // whole; guarded by the table's mutex.
  std::intptr_t SendingFile = -1;
  std::uint64_t SendingEnd = 0;
};

struct ConnectionLimits {
  int Cap = 1;
  std::int64_t HeaderNs = 0;  // for a request's headers to arrive
  std::int64_t IdleNs = 0;    // without a byte either way
  // At the cap, a new connection ends the one whose headers are due first
  // rather than being refused (only when none is waiting for its headers):
  // for a listener whose few clients ask at once, where a slow one must not
  // keep the others out.
  bool MakesRoom = false;
  std::string Name = {};  // opens its lines ("指标端口"); empty: the players' listener
};

// Where a listener's connections are counted.
struct ConnectionCounts {
  Gauge& Open;
  Counter& Refused;
  Counter& HeaderTimeouts;
  Counter& IdleTimeouts;
};

// The players' listener's counts in `metrics`.
ConnectionCounts playerCounts(Metrics& metrics);

// Ends a connection from outside its owner's thread (shutdownSocket of
// listen_socket.h, or a test's own).
using DropSocket = std::function<void(std::intptr_t socket)>;

class Connections {
 public:
  // `log` receives the lines of connections dropped and refused; `folders`
  // tells the size now of a file being sent.
  Connections(ConnectionLimits limits, ConnectionCounts counts, LogSink log, Folders& folders, Clock& clock,
              DropSocket drop);
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  int cap() const { return limits_.Cap; }

  // Whether a connection being accepted may be opened; one over the cap is
  // counted as refused, unless it makes room (ConnectionLimits::MakesRoom).
  bool admit();

  // A connection accepted: its headers are due within the header time.
  // Owned by this table until closed().
  Connection* opened(std::intptr_t socket, std::string peer, std::string address);

  // A connection closed by the library: one that had been quiet for about
  // the idle time was closed for it, and is counted so.
  void closed(Connection* connection);

  // A request's first line is in: the connection is no longer quiet.
  void requestStarted(Connection& connection);

  // Its headers are in: no header time runs while it is answered.
  void headersIn(Connection& connection);

  // Its answer has ended: the next request on the kept connection gets the
  // idle time to begin and the header time to arrive.
  void requestEnded(Connection& connection);

  // The answer sends the file whose descriptor is `file` up to `end`
  // (the size the file must keep); then, until done, nothing.
  void sending(Connection& connection, std::intptr_t file, std::uint64_t end);
  void sendingDone(Connection& connection);

  // One pass: drops the connections whose headers are late and those
  // whose file was cut short (a line each), logs the refusals counted since
  // the last such line when a second has passed since it, and the
  // connections dropped for their headers when a minute has (the first of
  // each at once).
  void sweep();

  // Logs the refusals and drops not told yet; for the end.
  void finish();

 private:
  bool makeRoom();
  void noteRefused();
  void noteHeaderTimeouts();
  void note(const std::string& line);

  const ConnectionLimits limits_;
  const ConnectionCounts counts_;
  const LogSink log_;
  Folders& folders_;
  Clock& clock_;
  const DropSocket drop_;

  std::mutex mutex_;
  std::unordered_set<Connection*> open_;
  std::atomic<std::uint64_t> refused_{0};     // since the last line about them
  std::atomic<std::uint64_t> madeRoom_{0};    // likewise
  std::int64_t lastRefusedLineNs_ = 0;        // the sweep's own
  std::uint64_t headerTimeouts_ = 0;          // since the last line about them; the sweep's own
  std::string lastTimedOut_;                  // the peer of the last of them
  std::int64_t lastTimedOutDeadlineNs_ = 0;   // and when its headers were due
  std::int64_t lastHeaderTimeoutLineNs_ = 0;  // the sweep's own
};

}  // namespace quorvel::server
