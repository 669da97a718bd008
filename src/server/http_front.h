// http_front.h
//
// The publisher's HTTP front: the players' listener on libmicrohttpd, which
// answers "GET /list" with the list document the ListKeeper beside it keeps
// current, "GET /download?file=NAME" and "GET /files/<digest>/<name>" with
// the published files, whole or in part (or a redirect), each by the one
// builder of answers (answer.h), and logs every request in one line of the
// access log and counts it in the metrics, which a listener of its own
// serves when the options ask for it. Connections are served by one event
// loop per core, so a slow or idle connection costs a socket and a few KiB,
// never a thread; their limits (open connections, time to receive headers,
// idle time) are kept by a Connections table (connections.h). stop() may be
// called from any thread.
#pragma once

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

// Told of each list document once it is the one answered (on the list's
// own thread).
using ListWatch = std::function<void(const ListDocument&)>;

class HttpFront {
 public:
  // `log` receives dropped and refused connections and the notes of the
  // folder listings; `accessLog` (nullptr: none) a line per request. With
  // `signing`, every list is signed and its answers carry the signature
  // header. The files it lists and sends are reached through `folders`, and
  // the connections' time limits and the list's timing are read from `clock`.
  HttpFront(Options options, LogSink log, std::shared_ptr<const ListSigning> signing = nullptr,
            AccessLog* accessLog = nullptr, ListWatch listWatch = {}, Folders& folders = systemFolders(),
            Clock& clock = systemClock());
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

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
