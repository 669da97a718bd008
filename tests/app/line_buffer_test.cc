// Tests of the line splitting both console backends share: input arrives in
// pieces of any size and leaves a line at a time.
#include "app/line_buffer.h"

#include <gtest/gtest.h>

#include <deque>

namespace quorvel::app {
namespace {

// Hands out the given pieces, then the given end.
LineBuffer::ReadPiece pieces(std::deque<std::string>& queue, LineBuffer::Piece atEnd) {
  return [&queue, atEnd](std::string& into) {
    if (queue.empty()) return atEnd;
    into += queue.front();
    queue.pop_front();
    return LineBuffer::Piece::Data;
  };
}

TEST(LineBuffer, LinesAcrossPiecesAndTheLastLineWithoutLineEnd) {
  std::deque<std::string> queue{"y\r", "\n2\n3", "ab", "c"};
  LineBuffer buffer;
  auto read = pieces(queue, LineBuffer::Piece::End);
  const std::pair<ReadOutcome, std::string> expected[] = {{ReadOutcome::Line, "y\r\n"},
                                                          {ReadOutcome::Line, "2\n"},
                                                          {ReadOutcome::Line, "3abc"},
                                                          {ReadOutcome::EndOfInput, ""},
                                                          {ReadOutcome::EndOfInput, ""}};
  for (const auto& [outcome, line] : expected) {
    LineRead got = buffer.next(read);
    EXPECT_EQ(got.Outcome, outcome) << line;
    EXPECT_EQ(got.Line, line);
  }
}

TEST(LineBuffer, AtLineStartOnlyBetweenLines) {
  std::deque<std::string> queue{"ab", "c\nd"};
  LineBuffer buffer;
  EXPECT_TRUE(buffer.atLineStart());
  std::vector<bool> seen;
  auto read = [&](std::string& into) {
    seen.push_back(buffer.atLineStart());
    return pieces(queue, LineBuffer::Piece::End)(into);
  };
  EXPECT_EQ(buffer.next(read).Line, "abc\n");
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  EXPECT_FALSE(buffer.atLineStart());  // "d" is waiting
}

TEST(LineBuffer, FailedReadIsReportedAndWhatCameBeforeStays) {
  std::deque<std::string> queue{"par"};
  LineBuffer buffer;
  auto read = pieces(queue, LineBuffer::Piece::Failed);
  EXPECT_EQ(buffer.next(read).Outcome, ReadOutcome::Failed);
  std::deque<std::string> rest{"t\n"};
  EXPECT_EQ(buffer.next(pieces(rest, LineBuffer::Piece::End)).Line, "part\n");
}

TEST(TypedEndOfInput, CtrlZOnlyAtTheStartOfALine) {
  struct Case {
    std::u16string typed;
    bool atLineStart;
    bool ends;
  };
  const Case cases[] = {
      {u"\x1A\r\n", true, true},                                // Ctrl-Z, Enter
      {u"\x1A", true, true},       {u"\x1Ay\r\n", true, true},  // what follows it on the line is dropped
      {u"\x1A\r\n", false, false},                              // typed after something else on the line
      {u"y\x1A\r\n", true, false}, {u"\r\n", true, false},     {u"", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(typedEndOfInput(c.typed, c.atLineStart), c.ends)
        << c.typed.size() << " units, at line start " << c.atLineStart;
  }
}

}  // namespace
}  // namespace quorvel::app
