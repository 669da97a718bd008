// console_posix.cc
//
// The console seam on POSIX systems: the bytes go to and come from file
// descriptors 0, 1 and 2 unchanged.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/console.h"
#include "app/line_buffer.h"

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
    return input_.next([](std::string& into) {
      char buffer[4096];
      for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return LineBuffer::Piece::Failed;
        if (n == 0) return LineBuffer::Piece::End;
        into.append(buffer, static_cast<std::size_t>(n));
        return LineBuffer::Piece::Data;
      }
    });
  }

 private:
  LineBuffer input_;
};

}  // namespace

std::unique_ptr<Console> createConsole() { return std::make_unique<PosixConsole>(); }

bool isInteractiveConsole(StandardStream stream) {
  switch (stream) {
    case StandardStream::Input: return ::isatty(STDIN_FILENO) == 1;
    case StandardStream::Output: return ::isatty(STDOUT_FILENO) == 1;
    case StandardStream::Error: return ::isatty(STDERR_FILENO) == 1;
  }
  return false;
}

}  // namespace quorvel::app
