// own_executable_posix.cc
//
// The running program's file on Linux: /proc/self/exe names it, and one
// rename(2) over it is the whole replacement, since the running program
// keeps the file it was started from open however its name changes.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/posix_error.h"
#include "local/own_executable.h"

namespace quorvel::local {

Result<std::string> runningExecutablePath() {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return posixError("readlink", "/proc/self/exe", errno);
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

Status copyPermissions(File& to, const std::string& from) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return posixError("stat", from, errno);
  // The permission bits only: a set-user-ID bit is never handed on.
  if (::fchmod(static_cast<int>(to.native()), st.st_mode & 0777) != 0) return posixError("chmod", to.path(), errno);
  return Ok{};
}

Status putInPlace(const std::string& replacement, const std::string& executable) {
  return renameOver(replacement, executable);
}

}  // namespace quorvel::local
