// folder_watch_inotify.cc
//
// The folder watch on Linux: one inotify instance for the folders, and an
// eventfd that wake() writes to, polled together. A folder whose watch is
// lost (moved, removed) is watched again by path at the next wait.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>

#include "server/folder_watch.h"

namespace quorvel::server {
namespace {

// What a change inside a folder, or of the folder itself, looks like.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY |
                                     IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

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

}  // namespace quorvel::server
