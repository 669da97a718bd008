// console_posix.cc
//
// The console seam on POSIX systems: the bytes go to and come from file
// descriptors 0, 1 and 2 unchanged. The status line is drawn on a terminal
// with the VT100 controls every terminal emulator knows. The window's title
// is left alone: a terminal's title can be set but not read back, and the
// title stack that would put it back is not known to every terminal, so a
// run ended or killed would leave a stale count in the title for good.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/console.h"
#include "app/line_buffer.h"

namespace quorvel::app {
namespace {

// Back to the start of the row, then erase from there to the end of the
// screen: the whole status line, also the rows it wrapped into when the
// window was narrowed after it was drawn.
constexpr std::string_view kEraseStatus = "\r\x1b[J";

int fdOf(StandardStream stream) {
  switch (stream) {
    case StandardStream::Input: return STDIN_FILENO;
    case StandardStream::Output: return STDOUT_FILENO;
    case StandardStream::Error: return STDERR_FILENO;
  }
  return STDERR_FILENO;
}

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
  PosixConsole() : errConsole_(isInteractiveConsole(StandardStream::Error)) {}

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

  std::optional<int> statusColumns() override {
    if (!errConsole_) return std::nullopt;
    return consoleColumns(StandardStream::Error).value_or(kAssumedColumns);
  }

  void drawStatus(std::string_view text) override {
    if (!errConsole_) return;
    // The new text over the old, then what is left of the old erased: the
    // line is never blank in between, so it does not flicker.
    std::string bytes = "\r";
    bytes += text;
    bytes += "\x1b[J\r";  // the cursor waits at the line's start
    writeFd(STDERR_FILENO, bytes);
  }

  void clearStatus() override {
    if (errConsole_) writeFd(STDERR_FILENO, kEraseStatus);
  }

  bool hasTitle() override { return false; }
  void setTitle(std::string_view) override {}

 private:
  const bool errConsole_;
  LineBuffer input_;
};

}  // namespace

std::unique_ptr<Console> createConsole() { return std::make_unique<PosixConsole>(); }

bool isInteractiveConsole(StandardStream stream) { return ::isatty(fdOf(stream)) == 1; }

std::optional<int> consoleColumns(StandardStream stream) {
  winsize size{};
  if (!isInteractiveConsole(stream) || ::ioctl(fdOf(stream), TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
    return std::nullopt;
  }
  return static_cast<int>(size.ws_col);
}

}  // namespace quorvel::app
