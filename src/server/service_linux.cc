// service_linux.cc
//
// The service on Linux: signals taken by sigwait in one thread, systemd's
// notify protocol over a datagram socket, the process's figures from /proc,
// and the open-file limit from getrlimit.
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <sstream>
#include <vector>

#include "common/file.h"
#include "common/posix_error.h"
#include "server/service.h"

namespace quorvel::server {
namespace {

sigset_t serverSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}

}  // namespace

std::uint64_t openFileLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return limit.rlim_cur;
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

}  // namespace quorvel::server
