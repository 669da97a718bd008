// platform_posix.cc
//
// The publisher's platform seam on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "common/file.h"
#include "common/posix_error.h"
#include "server/platform.h"

namespace quorvel::server {
namespace {

FileStamp toStamp(const struct stat& st) {
  FileStamp s;
  s.IsRegular = S_ISREG(st.st_mode);
  s.Size = static_cast<std::uint64_t>(st.st_size);
  // Nanoseconds since the epoch run out in 2262; times beyond (or before
  // 1678) are set by hand or broken clocks, and are clamped rather than wrapped.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  const auto seconds = std::clamp(static_cast<std::int64_t>(st.st_mtim.tv_sec), -kMaxSeconds, kMaxSeconds);
  s.ModifiedNs = seconds * 1000000000 + st.st_mtim.tv_nsec;
  s.Device = static_cast<std::uint64_t>(st.st_dev);
  s.Inode = static_cast<std::uint64_t>(st.st_ino);
  return s;
}

int fd(const File& file) { return static_cast<int>(file.native()); }

}  // namespace

bool sameStamp(const FileStamp& a, const FileStamp& b) {
  return a.IsRegular == b.IsRegular && a.Size == b.Size && a.ModifiedNs == b.ModifiedNs &&
         a.Device == b.Device && a.Inode == b.Inode;
}

Result<std::vector<FolderEntry>> listFolder(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return posixError("open", dir, errno);
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    int err = errno;
    ::close(dfd);
    return posixError("opendir", dir, err);
  }
  std::vector<FolderEntry> entries;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      if (err == 0) break;
      ::closedir(d);
      return posixError("readdir", dir, err);
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since it was listed
      int err = errno;
      ::closedir(d);
      return posixError("lstat", dir + "/" + name, err);
    }
    entries.push_back(FolderEntry{std::move(name), toStamp(st)});
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.Name < b.Name; });
  return entries;
}

Result<FileStamp> stampOfPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return posixError("lstat", path, errno);
  return toStamp(st);
}

Result<OpenedFile> openRegularFile(const std::string& path) {
  // O_NOFOLLOW refuses a link in the last component; O_NONBLOCK keeps a named
  // pipe from holding the thread until someone writes to it.
  int f = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (f < 0) return posixError("open", path, errno);
  File file(f, path);
  auto stamp = stampOfFile(file);
  if (!stamp) return stamp.error();
  if (!stamp->IsRegular) return fail("open " + path + ": not a regular file");
  return OpenedFile{std::move(file), *stamp};
}

Result<FileStamp> stampOfFile(const File& file) {
  struct stat st {};
  if (::fstat(fd(file), &st) != 0) return posixError("fstat", file.path(), errno);
  return toStamp(st);
}

std::uint64_t openFileSize(std::intptr_t handle) {
  struct stat st {};
  if (::fstat(static_cast<int>(handle), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

Result<bool> linkOpenedFile(const File& file, const std::string& to) {
  // The descriptor's entry in /proc names the open file itself; following
  // it links that file, not whatever its path names now.
  const std::string self = "/proc/self/fd/" + std::to_string(fd(file));
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  const int err = errno;
  // Another file system; one without hard links (or links refused to this
  // user); a file with as many names as it can have.
  if (err == EXDEV || err == EPERM || err == EMLINK || err == EOPNOTSUPP) return false;
  if (err == ENOENT && ::access("/proc/self/fd", F_OK) != 0) return false;  // no /proc
  return posixError("link", to, err);
}

}  // namespace quorvel::server
