// server.h
//
// The publisher's HTTP side: "GET /list" answers the list document of the
// published folder (and the retired folder's "delete" entries) from memory,
// "GET /download?file=NAME" sends one published file, whole or a range of
// it, straight from the file (or redirects to it), and every request is
// logged in one line of the access log and counted in the metrics, which a
// listener of their own serves when the options ask for it. Connections are served by one event loop per core, so
// a slow or idle connection costs a socket and a few KiB, never a thread;
// the list is kept current by a ListKeeper beside them. The limits of the
// options (open connections, time to receive headers, idle time) are
// enforced here. stop() may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/clock.h"
#include "common/log_sink.h"
#include "common/result.h"
#include "server/access_log.h"
#include "server/folders.h"
#include "server/keeper.h"
#include "server/options.h"
#include "server/signing.h"

namespace quorvel::server {

// Open files the process keeps for itself beside its connections (standard
// streams, listening socket, event loops, folder watch, digests).
inline constexpr int kReservedFiles = 64;

// The connection cap the open-file limit allows: each connection may hold a
// file it sends besides its socket.
int connectionCapFor(int wanted, std::uint64_t openFileLimit);

// Told of each list document once it is the one answered (on the list's
// own thread).
using ListWatch = std::function<void(const ListDocument&)>;

class Publisher {
 public:
  // `log` receives dropped and refused connections and the notes of the
  // folder listings; `accessLog` (nullptr: none) a line per request. With
  // `signing`, every list is signed and its answers carry the signature
  // header. The files it lists and sends are reached through `folders`, and
  // the connections' time limits and the list's timing are read from `clock`.
  Publisher(Options options, LogSink log, std::shared_ptr<const ListSigning> signing = nullptr,
            AccessLog* accessLog = nullptr, ListWatch listWatch = {}, Folders& folders = systemFolders(),
            Clock& clock = systemClock());
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Opens the listening socket at the address of the options, and the
  // metrics listener's when the options ask for one, and returns the port
  // the players' one listens on (the one chosen when port 0 was asked for).
  Result<int> bind();

  // The port the metrics listener listens on once bound; -1 when there is none.
  int metricsPort() const;

  // Serves requests on the bound socket until stop() is called.
  Status run();

  // Ends run(): connections still open are closed, a digest in progress is
  // abandoned. Safe to call before run() has started, and more than once.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::server
