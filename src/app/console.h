// console.h
//
// The console seam: the three standard streams as the dialogue and the log
// use them. Everything above it speaks UTF-8 bytes; one backend file per
// platform implements `createConsole`. Standard output and standard input are
// used by the main thread only; `writeErr` may be called from several threads
// when the caller serialises whole lines (the log does).
#pragma once

#include <memory>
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
};

// The console of this process's own standard streams.
std::unique_ptr<Console> createConsole();

enum class StandardStream { Input, Output, Error };

// True when the stream is an interactive console (a terminal; on Windows a
// console window, where text goes through the wide-character interface),
// false when it is redirected to a file, a pipe or a device. The one place
// this is decided, for the backend and for anything drawn on the console.
bool isInteractiveConsole(StandardStream stream);

}  // namespace quorvel::app
