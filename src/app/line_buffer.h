// line_buffer.h
//
// Standard input arrives in pieces of any size; the dialogue takes it a line
// at a time. Shared by the console backends. One value per input stream,
// used by one thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/console.h"

namespace quorvel::app {

class LineBuffer {
 public:
  enum class Piece { Data, End, Failed };
  // Appends what one read gave to `into` (Data), or says the input has
  // ended (End) or the read failed (Failed).
  using ReadPiece = std::function<Piece(std::string& into)>;

  // The next line with its LF; at end of input, a last line without one,
  // then EndOfInput. Bytes after the LF stay for the next call.
  LineRead next(const ReadPiece& readPiece);

  // Nothing of the current line has been read yet.
  bool atLineStart() const { return pending_.empty(); }

 private:
  std::string pending_;
  bool ended_ = false;
};

// What a console read gave, as the console's UTF-16: Ctrl-Z (U+001A) at the
// start of a line is the end of input, as at a Windows console prompt;
// anywhere else it is a character like any other.
bool typedEndOfInput(std::u16string_view typed, bool atLineStart);

}  // namespace quorvel::app
