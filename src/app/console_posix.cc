// console_posix.cc
//
// The console seam on POSIX systems: the bytes go to and come from file
// descriptors 0, 1 and 2 unchanged.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/console.h"

namespace quorvel::app {
namespace {

void writeFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a console that cannot be written to leaves nobody to tell
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

class PosixConsole final : public Console {
 public:
  void writeOut(std::string_view bytes) override { writeFd(STDOUT_FILENO, bytes); }
  void writeErr(std::string_view line) override { writeFd(STDERR_FILENO, line); }

  LineRead readLine() override {
    LineRead read;
    for (;;) {
      if (auto lf = pending_.find('\n'); lf != std::string::npos) {
        read.Outcome = ReadOutcome::Line;
        read.Line = pending_.substr(0, lf + 1);
        pending_.erase(0, lf + 1);
        return read;
      }
      if (ended_) break;
      char buffer[4096];
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        read.Outcome = ReadOutcome::Failed;
        return read;
      }
      if (n == 0) {
        ended_ = true;
      } else {
        pending_.append(buffer, static_cast<std::size_t>(n));
      }
    }
    // End of input: what is left is a last line without its LF, if anything.
    if (pending_.empty()) return read;
    read.Outcome = ReadOutcome::Line;
    read.Line = std::move(pending_);
    pending_.clear();
    return read;
  }

 private:
  std::string pending_;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<Console> createConsole() { return std::make_unique<PosixConsole>(); }

}  // namespace quorvel::app
