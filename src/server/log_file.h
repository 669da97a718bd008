// log_file.h
//
// Opening the access log's file the way log rotation expects it, and
// writing to a log's stream without ever waiting on it past a time limit
// (standard error may be a pipe that nobody reads). One backend file per
// platform; may be called from any thread, one writer per stream at a time.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvel::server {

// A log file opened for appending, created when missing (readable by its
// owner and group, as logrotate's "create 0640" makes it); not inherited by
// child processes.
Result<std::FILE*> openLogFile(const std::string& path);

// Writes `bytes` to the descriptor of `stream` (past its own buffer, which
// the log's writers never use) as far as it takes them within `timeoutMs`
// milliseconds, and returns how many it took: all of them, unless the
// stream stayed full that long. A stream that fails (its reader gone, a
// full disk) is a failure.
Result<std::size_t> writeWithin(std::FILE* stream, std::string_view bytes, int timeoutMs);

}  // namespace quorvel::server
