// log_writer.h
//
// The publisher's log: one line per message, opened with the local date and
// time, written to a stream in batches by a thread of its own, so that a
// server answering thousands of requests a second pays for one write per
// batch rather than per line. A line reaches the stream within
// kLogFlushInterval. write(), writeUnstamped(), replaceStream() and the sink
// may be called from any thread; flush() and destruction come from the
// thread that owns the writer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "common/log_sink.h"

namespace quorvel::server {

inline constexpr auto kLogFlushInterval = std::chrono::milliseconds(100);

class LogWriter {
 public:
  explicit LogWriter(std::FILE* out);
  ~LogWriter();  // writes what is left
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  void write(const std::string& message);
  // Writes `line` as it stands, without the time stamp (the access log's
  // lines carry their own).
  void writeUnstamped(const std::string& line);
  // Writes the lines so far to the stream in use, then sends later ones to
  // `out`. Returns the stream before, for the caller to close.
  std::FILE* replaceStream(std::FILE* out);
  // Writes every line so far before returning.
  void flush();
  LogSink sink() {
    return [this](const std::string& message) { write(message); };
  }

 private:
  void run();
  void writeOut(std::unique_lock<std::mutex>& lock);

  std::FILE* out_;    // guarded by writeMutex_
  std::mutex mutex_;  // guards the members below
  std::condition_variable wake_;
  std::string pending_;
  bool stopping_ = false;
  std::time_t stampSecond_ = -1;  // the second stampText_ was made for
  std::string stampText_;
  std::mutex writeMutex_;  // held while a batch is written
  std::thread thread_;
};

}  // namespace quorvel::server
