// dialogue.cc
//
// Questions, log and `Exit`, on top of the console seam only, so the same
// code serves every platform.
#include "app/dialogue.h"

#include <cstdlib>
#include <mutex>

#include "common/local_time.h"
#include "common/log_escape.h"
#include "common/text.h"

namespace quorvel::app {
namespace {

constexpr std::string_view kConfirmPrompt = "确认操作？（y/n）：\n";
constexpr std::string_view kExitText = "\n按 Enter 键退出...\n";

bool isBlank(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Length of the blank at the start of `s`, or 0 when it does not start with one.
std::size_t blankLength(std::string_view s) {
  char32_t cp = 0;
  std::size_t len = decodeUtf8(s, cp);
  return len != 0 && isBlank(cp) ? len : 0;
}

std::mutex& logMutex() {
  static std::mutex mutex;
  return mutex;
}

// The status line being shown, guarded by the log's lock.
struct ShownStatus {
  Console* console = nullptr;  // none shown
  std::string text;
};

ShownStatus& shownStatus() {
  static ShownStatus shown;
  return shown;
}

}  // namespace

std::string firstWord(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  while (!line.empty()) {
    std::size_t n = blankLength(line);
    if (n == 0) break;
    line.remove_prefix(n);
  }
  std::size_t end = 0;
  while (end < line.size() && blankLength(line.substr(end)) == 0) ++end;
  return std::string(line.substr(0, end));
}

std::optional<std::int64_t> leadingNumber(std::string_view word) {
  bool negative = false;
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
    negative = word[0] == '-';
    word.remove_prefix(1);
  }
  // The magnitude may reach 2^63 for the most negative value.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  std::size_t digits = 0;
  for (char c : word) {
    if (c < '0' || c > '9') break;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (negative) return static_cast<std::int64_t>(-static_cast<std::int64_t>(magnitude - 1) - 1);
  return static_cast<std::int64_t>(magnitude);
}

bool askConfirmation(Console& console) {
  console.writeOut(kConfirmPrompt);
  LineRead read = console.readLine();
  return read.Outcome == ReadOutcome::Line && firstWord(read.Line) == "y";
}

NumberAnswer askNumber(Console& console) {
  LineRead read = console.readLine();
  NumberAnswer answer;
  if (read.Outcome != ReadOutcome::Line) {
    answer.InputEnded = true;
    return answer;
  }
  answer.Number = leadingNumber(firstWord(read.Line));
  return answer;
}

std::string listForm(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ' ';
    text += logEscaped(names[i], LogEscape::Console);
  }
  text += ']';
  return text;
}

void waitWhileFilesHeld(Console& console, const std::function<HeldFilesFound()>& check) {
  for (;;) {
    const HeldFilesFound found = check();
    if (found.Names.empty()) return;
    console.writeOut("以下 mod 文件正被其他程序使用：" + listForm(found.Names) + "\n");
    for (const local::FileHolder& holder : found.Holders) {
      // Any program may give itself any name; none can draw on the console.
      console.writeOut("  - " + logEscaped(holder.Name, LogEscape::Console) + "（进程 " +
                       std::to_string(holder.ProcessId) + "）\n");
    }
    console.writeOut("请关闭游戏或这些程序，然后按 Enter 键继续...\n");
    // At end of input nobody is there to press Enter: the run goes on, and
    // a file still held fails when it is touched, telling why.
    if (console.readLine().Outcome != ReadOutcome::Line) return;
  }
}

std::string logLineText(const LocalTime& t, std::string_view message) {
  std::string line = dateTimeText(t, '/');
  line += ' ';
  line += message;
  if (!message.ends_with('\n')) line += '\n';
  return line;
}

void writeLog(Console& console, std::string_view message) {
  // Log lines carry names and failures from the network: no control
  // character of theirs reaches the console (a line end is the line's own).
  if (message.ends_with('\n')) message.remove_suffix(1);
  const std::string shown = logEscaped(message, LogEscape::Console);
  std::lock_guard<std::mutex> lock(logMutex());
  // Stamped under the lock, so the lines' times never run backwards.
  const std::string line = logLineText(localTimeNow(), shown);
  const ShownStatus& status = shownStatus();
  if (status.console != &console) {
    console.writeErr(line);
    return;
  }
  console.clearStatus();
  console.writeErr(line);
  console.drawStatus(status.text);
}

void showStatus(Console& console, std::string_view text) {
  std::lock_guard<std::mutex> lock(logMutex());
  ShownStatus& status = shownStatus();
  if (text.empty()) {
    if (status.console == &console) {
      console.clearStatus();
      status = {};
    }
    return;
  }
  console.drawStatus(text);
  status.console = &console;
  status.text = text;
}

LogSink makeLogSink(Console& console) {
  return [&console](const std::string& message) { writeLog(console, message); };
}

void Exit(Console& console) {
  console.writeOut(kExitText);
  (void)console.readLine();
  std::exit(1);
}

}  // namespace quorvel::app
