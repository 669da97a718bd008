// server.h
//
// The publisher's HTTP side: "GET /list" answers the list document built from
// the published folder (and the retired folder's "delete" entries), "GET
// /download?file=NAME" streams one published file or redirects to it, and
// every request is logged in one line. Requests are served by a pool of
// threads; stop() may be called from any thread.
#pragma once

#include <memory>

#include "common/log_sink.h"
#include "common/result.h"
#include "server/options.h"

namespace quorvel::server {

// Enough threads for a dozen players downloading ten files at once; each
// kept-alive connection holds one thread while it lasts.
inline constexpr int kServerThreads = 128;

class Publisher {
 public:
  // `log` receives the request lines and the notes of the folder scans.
  Publisher(Options options, LogSink log);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Opens the listening socket at the address of the options and returns the
  // port it listens on (the one chosen when port 0 was asked for).
  Result<int> bind();

  // Serves requests on the bound socket until stop() is called.
  Status run();

  // Ends run() once the requests in progress are answered; safe to call
  // before run() has started, and more than once.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::server
