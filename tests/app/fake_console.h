// fake_console.h
//
// A console for tests: scripted input lines, captured output.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <thread>

#include "app/console.h"

namespace quorvel::app::testing {

class FakeConsole : public Console {
 public:
  // Each entry is one raw line handed out by readLine; after the last one
  // readLine reports end of input, or `afterInput` when set to Failed.
  explicit FakeConsole(std::deque<std::string> input = {},
                       ReadOutcome afterInput = ReadOutcome::EndOfInput)
      : input_(std::move(input)), afterInput_(afterInput) {}

  void writeOut(std::string_view bytes) override { out += bytes; }

  // Deliberately not atomic: appends byte by byte and yields in between, so
  // only the caller's lock can keep lines from different threads whole.
  void writeErr(std::string_view line) override {
    for (char c : line) {
      err += c;
      std::this_thread::yield();
    }
    ++errWrites;
  }

  LineRead readLine() override {
    ++reads;
    if (input_.empty()) return LineRead{afterInput_, ""};
    LineRead read{ReadOutcome::Line, std::move(input_.front())};
    input_.pop_front();
    return read;
  }

  std::string out;
  std::string err;
  int errWrites = 0;
  int reads = 0;

 private:
  std::deque<std::string> input_;
  ReadOutcome afterInput_;
};

}  // namespace quorvel::app::testing
