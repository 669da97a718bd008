// dialogue.h
//
// How the program talks to its one user: the questions and how their answers
// are read, the notice of files other programs hold, the log on standard
// error, and `Exit`, through which every run ends. The questions, the notice
// and `Exit` belong to the main thread; the log may be written from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/console.h"
#include "common/local_time.h"
#include "common/log_sink.h"
#include "local/held_files.h"

namespace quorvel::app {

// The first word of a raw input line: leading blanks skipped, ended by a blank
// or the line end. Blanks are the white-space characters other than LF, found
// by decoding the line as UTF-8 (so U+0085, U+00A0 and U+3000 count); bytes
// that are not valid UTF-8 are part of a word.
std::string firstWord(std::string_view line);

// The integer at the start of `word`: an optional sign, then decimal digits up
// to the first character that is not one. Empty when the word does not begin
// with a number or the number does not fit in 64 bits.
std::optional<std::int64_t> leadingNumber(std::string_view word);

// Writes "确认操作？（y/n）：" and a line end, reads one line and answers yes
// only when its first word is exactly "y". End of input and a failed read are
// a no.
bool askConfirmation(Console& console);

struct NumberAnswer {
  bool InputEnded = false;             // end of input or a failed read
  std::optional<std::int64_t> Number;  // empty also when the line held no number
};

// Reads one line (the caller has written its prompt) and takes the number at
// the start of its first word.
NumberAnswer askNumber(Console& console);

// "[a b c]": the names separated by single spaces, unquoted, as the
// dialogue lists files; each with its control characters escaped, since
// the names come from the list.
std::string listForm(const std::vector<std::string>& names);

// What one look at the files a run would touch found held by other programs.
struct HeldFilesFound {
  std::vector<std::string> Names;          // the held files' names; empty: none held
  std::vector<local::FileHolder> Holders;  // the programs the system names, maybe none
};

// While `check` finds files held, shows them and waits for the player to
// close the programs: "以下 mod 文件正被其他程序使用：[a b]", a line
// "  - NAME（进程 ID）" for each holder, then "请关闭游戏或这些程序，然后按
// Enter 键继续..." (each with a line end), reads one line and checks again.
// Returns once nothing is held, or at end of input (or a failed read)
// without asking again.
void waitWhileFilesHeld(Console& console, const std::function<HeldFilesFound()>& check);

// "YYYY/MM/DD HH:MM:SS message" and a line end (not doubled when the message
// already ends with one).
std::string logLineText(const LocalTime& localTime, std::string_view message);

// Writes one log line stamped with the local time to standard error, the
// message's control characters escaped (LogEscape::Console: it may hold
// names and failures from the network; a line end at its end is dropped).
// Safe to call from several threads: lines are written whole, one at a time,
// in the order they were stamped. When a status line is shown, it is removed
// for the line and drawn again below it.
void writeLog(Console& console, std::string_view message);

// Shows `text` as the status line below the log on `console` (empty:
// removes it), under the log's lock, so that it never mixes with a log line.
// The caller cuts it to the console's width and shows one only where the
// console can (Console::statusColumns). Any thread.
void showStatus(Console& console, std::string_view text);

// A sink that logs through `writeLog`; `console` must outlive it.
LogSink makeLogSink(Console& console);

// Writes "\n按 Enter 键退出...\n", reads and discards one line (returning at
// once at end of input) and ends the process with status 1.
[[noreturn]] void Exit(Console& console);

}  // namespace quorvel::app
