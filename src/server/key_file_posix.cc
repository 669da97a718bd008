// key_file_posix.cc
//
// The signing key's file on POSIX systems: plain descriptors, the mode bits
// from fstat, and a new file given exactly 0600.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/posix_error.h"
#include "server/key_file.h"

namespace quorvel::server {
namespace {

int fd(const File& file) { return static_cast<int>(file.native()); }

}  // namespace

Result<File> openFollowingLinks(const std::string& path) {
  int f = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (f < 0) return posixError("open", path, errno);
  return File(f, path);
}

Result<FileMode> fileModeOf(const File& file) {
  struct stat st {};
  if (::fstat(fd(file), &st) != 0) return posixError("fstat", file.path(), errno);
  return FileMode{S_ISREG(st.st_mode), static_cast<unsigned>(st.st_mode & 07777)};
}

Result<File> createOwnerOnlyFile(const std::string& path) {
  int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (f < 0) return posixError("open", path, errno);
  File file(f, path);
  // The umask may only have taken bits away; set exactly these.
  if (::fchmod(f, S_IRUSR | S_IWUSR) != 0) return posixError("chmod", path, errno);
  return file;
}

}  // namespace quorvel::server
