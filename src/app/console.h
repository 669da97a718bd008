// console.h
//
// The console seam: the three standard streams as the dialogue and the log
// use them. Everything above it speaks UTF-8 bytes; one backend file per
// platform implements `createConsole`. Standard output and standard input are
// used by the main thread only; `writeErr` and the status line may be used
// from several threads when the caller serialises them (the log's lock does).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::app {

enum class ReadOutcome {
  Line,        // a line was read (the last line of the input may lack its LF)
  EndOfInput,  // nothing was left to read
  Failed,      // the read itself failed
};

struct LineRead {
  ReadOutcome Outcome = ReadOutcome::EndOfInput;
  std::string Line;  // the raw bytes up to and including the LF, when there was one
};

class Console {
 public:
  virtual ~Console() = default;

  // Writes to standard output at once; nothing is held back in a buffer.
  virtual void writeOut(std::string_view bytes) = 0;

  // Writes one whole line to standard error in a single write.
  virtual void writeErr(std::string_view line) = 0;

  // Reads one line from standard input. Bytes after the line's LF stay for
  // the next call.
  virtual LineRead readLine() = 0;

  // The status line: one line at the bottom of standard error, redrawn while
  // a long stage runs. Only ever drawn where standard error is an
  // interactive console, so redirected output never holds any of it.

  // Columns the status line may take: none when standard error is not an
  // interactive console; else the width of the console window, or
  // kAssumedColumns when that cannot be told. The window may be resized at
  // any time: ask before each drawing.
  virtual std::optional<int> statusColumns() = 0;

  // Draws `text` (one line, cut to fit) as the status line over the one
  // drawn before, never blanking it in between, and leaves the cursor at its
  // start, so that the next drawing or clearing covers it wholly even after
  // the window was narrowed.
  virtual void drawStatus(std::string_view text) = 0;

  // Removes the status line, leaving the cursor where it started, so that
  // what is written next takes its place.
  virtual void clearStatus() = 0;

  // The console window's title, which the taskbar shows: a long stage shows
  // its progress there in short, for a player who switched to another
  // window. True when this process has a console window whose title it may
  // set (whatever its streams are redirected to).
  virtual bool hasTitle() = 0;

  // Shows `text` as the window's title; empty text puts back the title the
  // window had when the program started. Nothing where hasTitle() is false.
  virtual void setTitle(std::string_view text) = 0;
};

// The width taken when a console's cannot be told.
inline constexpr int kAssumedColumns = 80;

// The console of this process's own standard streams.
std::unique_ptr<Console> createConsole();

enum class StandardStream { Input, Output, Error };

// True when the stream is an interactive console (a terminal; on Windows a
// console window, where text goes through the wide-character interface),
// false when it is redirected to a file, a pipe or a device. The one place
// this is decided, for the backend and for anything drawn on the console.
bool isInteractiveConsole(StandardStream stream);

// The width, in columns, of the console window the stream is shown in; none
// when it is not an interactive console or the width cannot be told.
std::optional<int> consoleColumns(StandardStream stream);

}  // namespace quorvel::app
