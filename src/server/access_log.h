// access_log.h
//
// The access log: one line per request in nginx's "combined" format, so that
// goaccess, fail2ban and log shippers read it as they read nginx's:
//
//   $remote_addr - - [$time_local] "$request" $status $body_bytes_sent "$http_referer" "$http_user_agent"
//
// Text that came with the request is escaped as nginx escapes it
// (LogEscape::AsciiOnly, common/log_escape.h): '"', '\', control bytes and
// every byte from 0x7F up become \xHH (upper-case hex), so a line never holds
// a quote, a line end or a byte that is not ASCII of the request's own. A
// missing header is "-", an empty one "". Each quoted field is cut to a
// length that keeps the whole line under 4 KiB, which is what goaccess reads
// as one line.
//
// The lines go to a file, opened again by name on reopen() once logrotate
// has moved it away (SIGUSR1), or to standard error beside the event lines.
// write() and reopen() may be called from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/local_time.h"
#include "common/result.h"
#include "server/log_writer.h"

namespace quorvel::server {

// The longest each quoted field gets, escapes included; a longer one ends
// in "..." after its first bytes. Together with the rest of a line they
// stay under goaccess's 4096-byte line.
inline constexpr std::size_t kLoggedRequestLimit = 2000;
inline constexpr std::size_t kLoggedHeaderLimit = 800;

// One finished request as the log tells it.
struct AccessEntry {
  std::string_view RemoteAddress;  // "127.0.0.1", "::1"
  std::string_view Method;         // empty when the request ended before its headers were in
  std::string_view Target;         // as it came, before any decoding
  std::string_view Version;        // "HTTP/1.1"; empty like Method
  unsigned Status = 0;
  // Empty when an answer was cut short: how much of it left is not known.
  std::optional<std::uint64_t> BodyBytes;
  const char* Referer = nullptr;  // nullptr: no such header
  const char* UserAgent = nullptr;
};

// "17/Dec/2026:06:04:41 +0100": nginx's $time_local, month names in English.
std::string combinedTime(const LocalTime& time);

// The line for `entry` (without its line end) at the time text `time`.
std::string combinedLine(const AccessEntry& entry, std::string_view time);

class AccessLog {
 public:
  // The log the --access-log value asks for: empty, standard error through
  // `events` (the lines without the event time stamp); kAccessLogOff,
  // nullptr; anything else, that file, opened for appending (created when
  // missing). A file that cannot be opened is a failure.
  static Result<std::unique_ptr<AccessLog>> open(const std::string& path, LogWriter& events);

  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  void write(const AccessEntry& entry);

  // A file log: the lines so far go to the file open now, later ones to the
  // file opened again by its name. When that fails the log stays with the
  // file it had, and the failure is returned. Nothing to do for standard error.
  Status reopen();

  // The file's path; empty for standard error.
  const std::string& path() const { return path_; }

 private:
  AccessLog(std::string path, std::FILE* file, LogWriter* out);

  std::string path_;
  std::mutex reopenMutex_;          // one reopen at a time
  std::FILE* file_ = nullptr;       // a file log's stream, closed at the end
  std::unique_ptr<LogWriter> own_;  // a file log's writer, gone before file_ is closed
  LogWriter* out_ = nullptr;        // own_, or the event log's writer
};

}  // namespace quorvel::server
