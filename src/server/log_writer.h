// log_writer.h
//
// The publisher's log: one line per message, opened with the local date and
// time, written to a stream in batches by a thread of its own, so that a
// server answering thousands of requests a second pays for one write per
// batch rather than per line. A line reaches the stream within
// kLogFlushInterval while the stream takes what it is given. A stream that
// takes nothing (standard error a pipe that nobody reads) holds up no one:
// the lines waiting for it are bounded (kLogBufferBytes), lines past that
// are dropped, and once the stream takes lines again one line says how many
// were dropped; flush(), replaceStream() and destruction give a stream that
// takes nothing kLogStopPatience at most, and drop what it did not take.
// write(), writeUnstamped(), replaceStream() and the sink may be called from
// any thread; flush() and destruction come from the thread that owns the
// writer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "common/log_sink.h"

namespace quorvel::server {

inline constexpr auto kLogFlushInterval = std::chrono::milliseconds(100);

// The bytes of lines held for a stream that does not take them, twice:
// those taken for the stream and not written yet, and those waiting behind.
inline constexpr std::size_t kLogBufferBytes = 1 << 20;

// How long the end (or a flush, or a change of stream) waits for a stream
// that takes nothing, before what is left is dropped.
inline constexpr auto kLogStopPatience = std::chrono::seconds(2);

class LogWriter {
 public:
  explicit LogWriter(std::FILE* out);
  ~LogWriter();  // writes what is left, as flush()
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  void write(const std::string& message);
  // Writes `line` as it stands, without the time stamp (the access log's
  // lines carry their own).
  void writeUnstamped(const std::string& line);
  // Writes the lines so far to the stream in use (as flush()), then sends
  // later ones to `out`. Returns the stream before, for the caller to close.
  std::FILE* replaceStream(std::FILE* out);
  // Writes every line so far before returning, unless the stream takes
  // nothing for kLogStopPatience; what it did not take is dropped then.
  void flush();
  LogSink sink() {
    return [this](const std::string& message) { write(message); };
  }

 private:
  void run();
  void append(const std::string& text, bool stamped);
  const std::string& stampLocked(std::time_t now);
  // Takes the lines waiting (with the line about those dropped) once the
  // ones taken before are out, and writes for at most `timeoutMs`; true when
  // nothing taken is left unwritten. Called with mutex_ held, which it lets
  // go while it writes.
  // `took`, when given, tells whether the lines waiting were taken.
  bool writeOut(std::unique_lock<std::mutex>& lock, int timeoutMs, bool* took = nullptr);
  // writeOut until everything is out or kLogStopPatience has passed without
  // the stream taking it all; what is left is dropped.
  void writeAll(std::unique_lock<std::mutex>& lock);

  std::FILE* out_;      // guarded by writeMutex_
  std::string unsent_;  // taken for the stream, not written yet; guarded by writeMutex_
  std::mutex mutex_;    // guards the members below
  std::condition_variable wake_;
  std::string pending_;
  std::uint64_t dropped_ = 0;  // lines dropped since the last line about them
  bool stopping_ = false;
  std::time_t stampSecond_ = -1;  // the second stampText_ was made for
  std::string stampText_;
  std::mutex writeMutex_;  // held while a batch is written
  std::thread thread_;
};

}  // namespace quorvel::server
