// log_file_posix.cc
//
// The access log's file on POSIX systems: a descriptor opened for appending
// with the mode logrotate gives a new log, then a stream on it. Writing
// waits for room with poll(2) and then writes at most PIPE_BUF bytes at a
// time, which a pipe with room takes without blocking (as do a socket with
// room, a terminal and a file), so that no write waits on a full stream for
// longer than it was given, whether or not the descriptor is non-blocking.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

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

Result<std::size_t> writeWithin(std::FILE* stream, std::string_view bytes, int timeoutMs) {
  const int fd = ::fileno(stream);
  if (fd < 0) return posixError("write", "log", errno);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct pollfd room {
      fd, POLLOUT, 0
    };
    const int ready = ::poll(&room, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return posixError("poll", "log", errno);
    }
    if (ready == 0) break;                                                        // full for the whole time given
    if ((room.revents & POLLOUT) == 0) return posixError("write", "log", EPIPE);  // an error or a hang-up only
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, PIPE_BUF);
    const ssize_t n = ::write(fd, bytes.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return posixError("write", "log", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace quorvel::server
