// line_buffer.cc
//
// The line splitting itself, and the console's end-of-input rule; the reads
// are the backend's, through the function it hands over.
#include "app/line_buffer.h"

namespace quorvel::app {

LineRead LineBuffer::next(const ReadPiece& readPiece) {
  LineRead read;
  for (;;) {
    if (auto lf = pending_.find('\n'); lf != std::string::npos) {
      read.Outcome = ReadOutcome::Line;
      read.Line = pending_.substr(0, lf + 1);
      pending_.erase(0, lf + 1);
      return read;
    }
    if (ended_) break;
    switch (readPiece(pending_)) {
      case Piece::Data: break;
      case Piece::End: ended_ = true; break;
      case Piece::Failed: read.Outcome = ReadOutcome::Failed; return read;
    }
  }
  // End of input: what is left is a last line without its LF, if anything.
  if (pending_.empty()) return read;
  read.Outcome = ReadOutcome::Line;
  read.Line = std::move(pending_);
  pending_.clear();
  return read;
}

bool typedEndOfInput(std::u16string_view typed, bool atLineStart) {
  return atLineStart && !typed.empty() && typed.front() == u'\x1A';
}

}  // namespace quorvel::app
