// log_file.h
//
// Opening the access log's file the way log rotation expects it. One
// backend file per platform; may be called from any thread.
#pragma once

#include <cstdio>
#include <string>

#include "common/result.h"

namespace quorvel::server {

// A log file opened for appending, created when missing (readable by its
// owner and group, as logrotate's "create 0640" makes it); not inherited by
// child processes.
Result<std::FILE*> openLogFile(const std::string& path);

}  // namespace quorvel::server
