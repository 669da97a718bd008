// log_file_posix.cc
//
// The access log's file on POSIX systems: a descriptor opened for appending
// with the mode logrotate gives a new log, then a stream on it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/posix_error.h"
#include "server/log_file.h"

namespace quorvel::server {

Result<std::FILE*> openLogFile(const std::string& path) {
  int f = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (f < 0) return posixError("open", path, errno);
  std::FILE* stream = ::fdopen(f, "a");
  if (stream == nullptr) {
    int err = errno;
    ::close(f);
    return posixError("fdopen", path, err);
  }
  return stream;
}

}  // namespace quorvel::server
