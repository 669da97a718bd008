// platform_posix.cc
//
// The publisher's platform seam on POSIX systems.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <limits>
#include <sstream>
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

sigset_t serverSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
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

namespace {

// What a change inside a folder, or of the folder itself, looks like.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                     IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

class InotifyWatch : public FolderWatch {
 public:
  explicit InotifyWatch(std::vector<std::string> folders)
      : folders_(std::move(folders)), watches_(folders_.size(), -1) {
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    wakeup_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~InotifyWatch() override {
    if (inotify_ >= 0) ::close(inotify_);
    if (wakeup_ >= 0) ::close(wakeup_);
  }

  Wake wait(int timeoutMs) override {
    watchMissing();
    struct pollfd fds[2] = {{wakeup_, POLLIN, 0}, {inotify_, POLLIN, 0}};
    int ready = ::poll(fds, inotify_ >= 0 ? 2 : 1, timeoutMs);
    if (ready <= 0) return Wake::TimedOut;  // EINTR too: the caller lists anyway
    bool changed = inotify_ >= 0 && (fds[1].revents & POLLIN) != 0 && drainEvents();
    if ((fds[0].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      ssize_t n = ::read(wakeup_, &count, sizeof count);
      (void)n;
      if (!changed) return Wake::Woken;
    }
    return changed ? Wake::Changed : Wake::TimedOut;
  }

  void wake() override {
    std::uint64_t one = 1;
    ssize_t n = ::write(wakeup_, &one, sizeof one);
    (void)n;
  }

 private:
  void watchMissing() {
    if (inotify_ < 0) return;
    for (std::size_t i = 0; i < folders_.size(); ++i) {
      if (watches_[i] < 0) watches_[i] = ::inotify_add_watch(inotify_, folders_[i].c_str(), kWatchMask);
    }
  }

  // Reads every queued event; true when one says something changed. A
  // folder moved or removed loses its watch, to be watched again by path.
  bool drainEvents() {
    alignas(struct inotify_event) char buffer[16384];
    bool changed = false;
    for (;;) {
      ssize_t n = ::read(inotify_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        changed = true;
        if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) forget(event->wd);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
    return changed;
  }

  void forget(int wd) {
    for (auto& w : watches_) {
      if (w == wd) {
        ::inotify_rm_watch(inotify_, wd);
        w = -1;
      }
    }
  }

  std::vector<std::string> folders_;
  std::vector<int> watches_;  // -1: not watched now
  int inotify_ = -1;
  int wakeup_ = -1;
};

}  // namespace

std::unique_ptr<FolderWatch> watchFolders(std::vector<std::string> folders) {
  return std::make_unique<InotifyWatch>(std::move(folders));
}

Result<ListenSocket> openListenSocket(const std::string& host, int port) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  struct addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return fail(host + ": " + ::gai_strerror(rc));
  }
  int lastError = EADDRNOTAVAIL;
  for (auto* a = found; a != nullptr; a = a->ai_next) {
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (s < 0) {
      lastError = errno;
      continue;
    }
    int yes = 1;
    // SO_REUSEADDR lets a restarted server take its port back while old
    // connections linger; without SO_REUSEPORT no second server can share it.
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(s, a->ai_addr, a->ai_addrlen) != 0 || ::listen(s, SOMAXCONN) != 0) {
      lastError = errno;
      ::close(s);
      continue;
    }
    struct sockaddr_storage bound {};
    socklen_t length = sizeof bound;
    ::getsockname(s, reinterpret_cast<struct sockaddr*>(&bound), &length);
    int boundPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<struct sockaddr_in6*>(&bound)->sin6_port)
                                                : ntohs(reinterpret_cast<struct sockaddr_in*>(&bound)->sin_port);
    ::freeaddrinfo(found);
    return ListenSocket{s, boundPort};
  }
  ::freeaddrinfo(found);
  return posixError("bind", host + ":" + service, lastError);
}

void closeSocket(std::intptr_t socket) { ::close(static_cast<int>(socket)); }

void shutdownSocket(std::intptr_t socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

std::string socketHostText(const void* address) {
  const auto* sa = static_cast<const struct sockaddr*>(address);
  char text[INET6_ADDRSTRLEN] = {};
  if (sa == nullptr) return "-";
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &static_cast<const struct sockaddr_in*>(address)->sin_addr, text, sizeof text);
    return text;
  }
  if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &static_cast<const struct sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    return text;
  }
  return "-";
}

std::string socketAddressText(const void* address) {
  std::string host = socketHostText(address);
  if (host == "-") return host;
  const auto* sa = static_cast<const struct sockaddr*>(address);
  if (sa->sa_family == AF_INET6) {
    return "[" + host + "]:" + std::to_string(ntohs(static_cast<const struct sockaddr_in6*>(address)->sin6_port));
  }
  return host + ":" + std::to_string(ntohs(static_cast<const struct sockaddr_in*>(address)->sin_port));
}

std::uint64_t openFileLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return limit.rlim_cur;
}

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

Result<ProcessFigures> processFigures() {
  auto stat = readWholeFile("/proc/self/stat");
  if (!stat) return stat.error();
  auto system = readWholeFile("/proc/stat");
  if (!system) return system.error();
  // The fields after the command name, which is in parentheses and may hold
  // anything: the first of them is field 3 of proc(5).
  auto close = stat->rfind(')');
  if (close == std::string::npos) return fail("/proc/self/stat: unexpected form");
  std::istringstream fields(stat->substr(close + 1));
  std::vector<std::string> field{"", "", ""};
  for (std::string f; fields >> f;) field.push_back(f);
  if (field.size() <= 24) return fail("/proc/self/stat: unexpected form");
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  ProcessFigures figures;
  figures.CpuSeconds = (std::stod(field[14]) + std::stod(field[15])) / ticks;
  figures.VirtualBytes = std::stoull(field[23]);
  figures.ResidentBytes = std::stoull(field[24]) * page;
  double bootSeconds = 0;
  if (auto at = system->find("\nbtime "); at != std::string::npos) bootSeconds = std::stod(system->substr(at + 7));
  figures.StartTimeSeconds = bootSeconds + std::stod(field[22]) / ticks;
  figures.MaxOpenFiles = openFileLimit();
  if (DIR* d = ::opendir("/proc/self/fd")) {
    std::uint64_t entries = 0;
    while (struct dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++entries;
    }
    ::closedir(d);
    figures.OpenFiles = entries > 0 ? entries - 1 : 0;  // less the one reading the folder
  }
  return figures;
}

Status notifyServiceManager(const std::string& socket, std::string_view message) {
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  if (socket.size() < 2 || (socket[0] != '/' && socket[0] != '@') || socket.size() >= sizeof address.sun_path) {
    return fail("NOTIFY_SOCKET " + socket + ": not a socket path");
  }
  std::memcpy(address.sun_path, socket.data(), socket.size());
  if (socket[0] == '@') address.sun_path[0] = '\0';  // the abstract namespace
  auto length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + socket.size());
  int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return posixError("socket", socket, errno);
  ssize_t sent = ::sendto(s, message.data(), message.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const struct sockaddr*>(&address), length);
  int err = errno;
  ::close(s);
  if (sent < 0) return posixError("sendto", socket, err);
  return Ok{};
}

void prepareStopSignals() {
  sigset_t set = serverSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

ServerSignal waitForSignal() {
  sigset_t set = serverSignals();
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  return sig == SIGUSR1 ? ServerSignal::ReopenLog : ServerSignal::Stop;
}

Result<File> openFollowingLinks(const std::string& path) {
  int f = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (f < 0) return posixError("open", path, errno);
  return File(f, path);
}

Result<unsigned> permissionsOf(const File& file) {
  struct stat st {};
  if (::fstat(fd(file), &st) != 0) return posixError("fstat", file.path(), errno);
  return static_cast<unsigned>(st.st_mode & 07777);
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
