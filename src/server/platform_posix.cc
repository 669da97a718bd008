// platform_posix.cc
//
// The publisher's platform seam on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>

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

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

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

Result<std::size_t> readAt(File& file, char* buffer, std::size_t size, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd(file), buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return posixError("read", file.path(), errno);
  }
}

void setListenSocketOptions(std::intptr_t socket) {
  int yes = 1;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void widenListenBacklog(std::intptr_t socket) {
  // Listening again on a listening socket only changes its backlog.
  ::listen(static_cast<int>(socket), SOMAXCONN);
}

std::int64_t wallClockNs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string localTimeText() {
  std::time_t now = std::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

void prepareStopSignals() {
  sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

void waitForStopSignal() {
  sigset_t set = stopSignals();
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
}

}  // namespace quorvel::server
