// console_windows.cc
//
// The console seam on Windows. A stream that is an interactive console is
// written with WriteConsoleW and read with ReadConsoleW, the UTF-8 above the
// seam converted to and from UTF-16, so the Chinese text shows right
// whatever the console's code page. A redirected stream passes its bytes
// unchanged, in binary: no LF ever becomes CR LF. Each output stream has its
// own lock, so a line written by one thread is never split by another's. The
// status line is drawn with the console's own cursor and fill calls, which
// every Windows console honours (virtual-terminal sequences need a mode the
// classic console may lack or have turned off), and the window's title with
// SetConsoleTitleW, the title it had kept to be put back.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <optional>

#include "app/console.h"
#include "app/line_buffer.h"
#include "common/utf16.h"

namespace quorvel::app {
namespace {

DWORD stdHandleId(StandardStream stream) {
  switch (stream) {
    case StandardStream::Input: return STD_INPUT_HANDLE;
    case StandardStream::Output: return STD_OUTPUT_HANDLE;
    case StandardStream::Error: return STD_ERROR_HANDLE;
  }
  return STD_OUTPUT_HANDLE;
}

// The console window's title; none when the process has no console. An
// empty title reads as 0 characters too, but without an error.
std::optional<std::u16string> consoleTitle() {
  std::u16string title(1024, u'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetConsoleTitleW(reinterpret_cast<wchar_t*>(title.data()), static_cast<DWORD>(title.size()));
    if (n == 0 && ::GetLastError() != ERROR_SUCCESS) return std::nullopt;
    if (n + 1 < title.size() || title.size() >= 65536) {
      title.resize(std::min<std::size_t>(n, title.size() - 1));
      return title;
    }
    title.resize(title.size() * 4);  // it may have been cut: ask again with room
  }
}

bool isConsoleHandle(HANDLE h) {
  DWORD mode = 0;
  // Fails on files and pipes; only a console has a mode.
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

class OutputStream {
 public:
  explicit OutputStream(StandardStream which)
      : handle_(::GetStdHandle(stdHandleId(which))), console_(isConsoleHandle(handle_)) {}

  void write(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (console_) {
      writeWide(toWide_.feed(bytes));
    } else {
      writeBytes(bytes);
    }
  }

  bool isConsole() const { return console_; }

  // Draws `text` from the start of the cursor's row over the line drawn
  // before, blanks what is left of that one (so the line is never blank in
  // between and does not flicker), and puts the cursor back at the start.
  void drawStatus(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!console_) return;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!::GetConsoleScreenBufferInfo(handle_, &info)) return;
    const COORD start{0, info.dwCursorPosition.Y};
    ::SetConsoleCursorPosition(handle_, start);
    writeWide(Utf8ToUtf16Stream().feed(text));
    eraseFromCursor();
    ::SetConsoleCursorPosition(handle_, start);
  }

  void clearStatus() {
    std::lock_guard lock(mutex_);
    if (!console_) return;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!::GetConsoleScreenBufferInfo(handle_, &info)) return;
    const COORD start{0, info.dwCursorPosition.Y};
    ::SetConsoleCursorPosition(handle_, start);
    eraseFromCursor();
  }

 private:
  // Blanks from the cursor to the end of the window's last row (the status
  // line may have wrapped onto the rows below when the window was
  // narrowed); the cursor stays.
  void eraseFromCursor() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!::GetConsoleScreenBufferInfo(handle_, &info)) return;
    const COORD at = info.dwCursorPosition;
    const SHORT bottom = std::max(info.srWindow.Bottom, at.Y);
    const DWORD cells =
        static_cast<DWORD>(bottom - at.Y + 1) * static_cast<DWORD>(info.dwSize.X) - static_cast<DWORD>(at.X);
    DWORD done = 0;
    ::FillConsoleOutputCharacterW(handle_, L' ', cells, at, &done);
    ::FillConsoleOutputAttribute(handle_, info.wAttributes, cells, at, &done);
  }

  void writeBytes(std::string_view bytes) {
    while (!bytes.empty()) {
      DWORD want = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
      DWORD wrote = 0;
      // A console that cannot be written to leaves nobody to tell.
      if (!::WriteFile(handle_, bytes.data(), want, &wrote, nullptr) || wrote == 0) return;
      bytes.remove_prefix(wrote);
    }
  }

  void writeWide(std::u16string_view text) {
    // Moderate pieces: older consoles refuse very large writes. A piece
    // never ends between the two halves of a surrogate pair.
    constexpr std::size_t kPiece = 8192;
    while (!text.empty()) {
      std::size_t n = text.size() < kPiece ? text.size() : kPiece;
      if (n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
      DWORD wrote = 0;
      if (!::WriteConsoleW(handle_, text.data(), static_cast<DWORD>(n), &wrote, nullptr) || wrote == 0) return;
      text.remove_prefix(wrote);
    }
  }

  HANDLE handle_;
  bool console_;
  std::mutex mutex_;
  Utf8ToUtf16Stream toWide_;  // holds a character split between two writes
};

class WindowsConsole final : public Console {
 public:
  WindowsConsole()
      : out_(StandardStream::Output),
        err_(StandardStream::Error),
        in_(::GetStdHandle(STD_INPUT_HANDLE)),
        inConsole_(isConsoleHandle(in_)),
        savedTitle_(consoleTitle()) {
    // Nothing here writes through the C runtime, but whatever might must not
    // turn LF into CR LF either.
    (void)::_setmode(_fileno(stdout), _O_BINARY);
    (void)::_setmode(_fileno(stderr), _O_BINARY);
    (void)::_setmode(_fileno(stdin), _O_BINARY);
  }

  void writeOut(std::string_view bytes) override { out_.write(bytes); }
  void writeErr(std::string_view line) override { err_.write(line); }

  std::optional<int> statusColumns() override {
    if (!err_.isConsole()) return std::nullopt;
    return consoleColumns(StandardStream::Error).value_or(kAssumedColumns);
  }
  void drawStatus(std::string_view text) override { err_.drawStatus(text); }
  void clearStatus() override { err_.clearStatus(); }

  bool hasTitle() override { return savedTitle_.has_value(); }

  void setTitle(std::string_view text) override {
    if (!savedTitle_) return;
    const std::u16string wide = text.empty() ? *savedTitle_ : Utf8ToUtf16Stream().feed(text);
    ::SetConsoleTitleW(reinterpret_cast<const wchar_t*>(wide.c_str()));
  }

  LineRead readLine() override {
    return input_.next([this](std::string& into) { return inConsole_ ? readConsole(into) : readBytes(into); });
  }

 private:
  // One typed line (or the part of it that fits), as UTF-8. The console
  // ends a typed line with CR LF; the CR stays, as part of the line end.
  // Ctrl-Z at the start of what is typed is the end of input.
  LineBuffer::Piece readConsole(std::string& into) {
    char16_t buffer[4096];
    DWORD got = 0;
    if (!::ReadConsoleW(in_, buffer, static_cast<DWORD>(std::size(buffer)), &got, nullptr)) {
      return LineBuffer::Piece::Failed;
    }
    std::u16string_view typed(buffer, got);
    if (got == 0 || typedEndOfInput(typed, input_.atLineStart())) return LineBuffer::Piece::End;
    into += fromWide_.feed(typed);
    return LineBuffer::Piece::Data;
  }

  LineBuffer::Piece readBytes(std::string& into) {
    char buffer[4096];
    DWORD got = 0;
    if (!::ReadFile(in_, buffer, sizeof buffer, &got, nullptr)) {
      // The writing end of a pipe has closed: that is the end of input.
      if (::GetLastError() == ERROR_BROKEN_PIPE) return LineBuffer::Piece::End;
      return LineBuffer::Piece::Failed;
    }
    if (got == 0) return LineBuffer::Piece::End;
    into.append(buffer, got);
    return LineBuffer::Piece::Data;
  }

  OutputStream out_;
  OutputStream err_;
  HANDLE in_;
  bool inConsole_;
  // The window's title as the run found it, put back by setTitle(""); none
  // without a console window.
  const std::optional<std::u16string> savedTitle_;
  Utf16ToUtf8Stream fromWide_;  // holds a surrogate pair split between two reads
  LineBuffer input_;
};

}  // namespace

std::unique_ptr<Console> createConsole() { return std::make_unique<WindowsConsole>(); }

bool isInteractiveConsole(StandardStream stream) { return isConsoleHandle(::GetStdHandle(stdHandleId(stream))); }

std::optional<int> consoleColumns(StandardStream stream) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(stdHandleId(stream)), &info)) return std::nullopt;
  // Text wraps at the buffer's width; the window may show less of it.
  const int window = info.srWindow.Right - info.srWindow.Left + 1;
  const int columns = std::min<int>(window, info.dwSize.X);
  if (columns <= 0) return std::nullopt;
  return columns;
}

}  // namespace quorvel::app
