// readiness.h
//
// Tells the service manager how the publisher stands, by systemd's notify
// protocol (datagrams of NAME=VALUE lines to the socket NOTIFY_SOCKET
// names): READY=1 once the first complete list is served, STATUS= with what
// the list holds whenever it changes, STOPPING=1 when the stop begins.
// Without a socket nothing is sent. The members may be called from any
// thread.
#pragma once

#include <mutex>
#include <string>

#include "common/log_sink.h"
#include "server/keeper.h"

namespace quorvel::server {

// What a change to `doc` is told as: READY=1 first when `doc` is the first
// complete list (`wasReady` false), then its STATUS= line.
std::string readinessMessage(const ListDocument& doc, bool wasReady);

class Readiness {
 public:
  // `socket`: NOTIFY_SOCKET's value, empty when there is none. `log`
  // receives the first failure to send.
  Readiness(std::string socket, LogSink log);

  // `doc` is now being served.
  void listChanged(const ListDocument& doc);

  // The stop has begun; nothing is sent after this.
  void stopping();

 private:
  void send(const std::string& message);

  std::mutex mutex_;  // one message at a time, in order; guards the flags
  std::string socket_;
  LogSink log_;
  bool ready_ = false;
  bool stopped_ = false;
  bool failed_ = false;  // a failure was logged
};

}  // namespace quorvel::server
