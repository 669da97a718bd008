// service.h
//
// The publisher as a service of the system it runs on: the signals that
// stop it or have it reopen its log, the service manager's notify socket,
// the process's own figures for monitoring, and the open-file limit that its
// connection cap follows. One backend file per system. Every routine may be
// called from any thread, except as prepareStopSignals says.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvel::server {

// How many files (sockets included) the process may have open at once.
std::uint64_t openFileLimit();

// The figures of the running process that monitoring systems read.
struct ProcessFigures {
  double CpuSeconds = 0;  // user and system time
  std::uint64_t ResidentBytes = 0;
  std::uint64_t VirtualBytes = 0;
  std::uint64_t OpenFiles = 0;     // descriptors open now
  std::uint64_t MaxOpenFiles = 0;  // the open-file limit
  double StartTimeSeconds = 0;     // since the epoch
};
Result<ProcessFigures> processFigures();

// Sends `message` (lines of NAME=VALUE) to the service manager's notify
// socket `socket`: an absolute path, or a name in the abstract namespace
// written with a leading '@'.
Status notifyServiceManager(const std::string& socket, std::string_view message);

// Blocks SIGINT, SIGTERM and SIGUSR1 (or the platform's equivalents) in the
// calling thread and in every thread it starts afterwards, and stops a write
// to a closed connection from ending the process. Call before starting
// threads.
void prepareStopSignals();

enum class ServerSignal { Stop, ReopenLog };

// Returns once a signal arrives: Stop for SIGINT and SIGTERM, ReopenLog for
// SIGUSR1.
ServerSignal waitForSignal();

}  // namespace quorvel::server
