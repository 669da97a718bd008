// fake_console.h
//
// A console for tests: scripted input lines, captured output. Standard error
// shows a status line only when `columns` is set; its drawing and clearing
// are written into `err` as "[status:TEXT]" and "[clear]". The window has a
// title only when `titled` is set; every title set is kept in `titles`.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/console.h"

namespace quorvel::app::testing {

class FakeConsole : public Console {
 public:
  // Each entry is one raw line handed out by readLine; after the last one
  // readLine reports end of input, or `afterInput` when set to Failed.
  explicit FakeConsole(std::deque<std::string> input = {}, ReadOutcome afterInput = ReadOutcome::EndOfInput)
      : input_(std::move(input)), afterInput_(afterInput) {}

  void writeOut(std::string_view bytes) override { out += bytes; }

  // Deliberately not atomic: appends byte by byte and yields in between, so
  // only the caller's lock can keep lines from different threads whole.
  void writeErr(std::string_view line) override {
    slowAppend(line);
    ++errWrites;
  }

  std::optional<int> statusColumns() override { return columns; }
  void drawStatus(std::string_view text) override {
    slowAppend("[status:");
    slowAppend(text);
    slowAppend("]");
  }
  void clearStatus() override { slowAppend("[clear]"); }

  bool hasTitle() override { return titled; }
  void setTitle(std::string_view text) override { titles.emplace_back(text); }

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
  std::optional<int> columns;       // none: standard error is redirected
  bool titled = false;              // false: no console window
  std::vector<std::string> titles;  // each title set, "" for the one put back

 private:
  void slowAppend(std::string_view bytes) {
    for (char c : bytes) {
      err += c;
      std::this_thread::yield();
    }
  }

  std::deque<std::string> input_;
  ReadOutcome afterInput_;
};

}  // namespace quorvel::app::testing
