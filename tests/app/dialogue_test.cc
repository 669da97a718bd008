// The dialogue against a fake console: which answers count as yes and which
// numbers are read, the log's lines from many threads never mixed, and log
// lines written above a status line that is cleared and drawn again around
// them.
#include "app/dialogue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include "fake_console.h"

namespace quorvel::app {
namespace {

using testing::FakeConsole;

struct AnswerCase {
  const char* name;
  std::deque<std::string> input;  // empty: end of input
  bool yes;
};

TEST(AskConfirmation, FirstWordMustBeExactlyLowerY) {
  const std::vector<AnswerCase> cases = {
      {"y", {"y\n"}, true},
      {"y then spaces", {"y  \n"}, true},
      {"spaces then y", {"  y\n"}, true},
      {"y then ideographic space", {"y\u3000\n"}, true},
      {"CR LF line end", {"y\r\n"}, true},
      {"tab and vertical tab", {"\ty\v\n"}, true},
      {"no-break space before, NEL after", {"\u00A0y\u0085\n"}, true},
      {"en quad and narrow no-break space", {"\u2000y\u202F\n"}, true},
      {"more words after y", {"y n\n"}, true},
      {"last line without LF", {"y"}, true},
      {"Y", {"Y\n"}, false},
      {"yes", {"yes\n"}, false},
      {"n", {"n\n"}, false},
      {"empty line", {"\n"}, false},
      {"only blanks", {" \u3000\r\n"}, false},
      {"end of input", {}, false},
      // Not blanks: a zero-width space, and a lone byte 0x85 (not UTF-8).
      {"zero-width space", {"y\u200B\n"}, false},
      {"raw 0x85 byte", {"y\x85\n"}, false},
      {"yy", {"yy\n"}, false},
  };
  for (const auto& c : cases) {
    FakeConsole console(c.input);
    EXPECT_EQ(askConfirmation(console), c.yes) << c.name;
    EXPECT_EQ(console.out, "确认操作？（y/n）：\n") << c.name;
    EXPECT_EQ(console.reads, 1) << c.name;
  }
}

TEST(AskConfirmation, FailedReadIsNo) {
  FakeConsole console({}, ReadOutcome::Failed);
  EXPECT_FALSE(askConfirmation(console));
}

TEST(AskConfirmation, OneLinePerQuestion) {
  FakeConsole console({"n y\n", "y\n"});
  EXPECT_FALSE(askConfirmation(console));
  EXPECT_TRUE(askConfirmation(console));
}

struct NumberCase {
  const char* name;
  std::deque<std::string> input;
  bool inputEnded;
  std::optional<std::int64_t> number;
};

TEST(AskNumber, DecimalWithOptionalSign) {
  const std::vector<NumberCase> cases = {
      {"3", {"3\n"}, false, 3},
      {"+3", {"+3\n"}, false, 3},
      {"-1", {"-1\n"}, false, -1},
      {"3abc", {"3abc\n"}, false, 3},
      {"blanks around, CR LF", {"\u3000 12\u00A0x\r\n"}, false, 12},
      {"leading zeros are decimal", {"010\n"}, false, 10},
      {"largest 64-bit", {"9223372036854775807\n"}, false, INT64_MAX},
      {"smallest 64-bit", {"-9223372036854775808\n"}, false, INT64_MIN},
      {"too large", {"9223372036854775808\n"}, false, std::nullopt},
      {"far too large, then letters", {"123456789012345678901234567890abc\n"}, false, std::nullopt},
      {"abc", {"abc\n"}, false, std::nullopt},
      {"sign alone", {"+\n"}, false, std::nullopt},
      {"second word only", {" x 3\n"}, false, std::nullopt},
      {"empty line", {"\n"}, false, std::nullopt},
      {"end of input", {}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeConsole console(c.input);
    NumberAnswer answer = askNumber(console);
    EXPECT_EQ(answer.InputEnded, c.inputEnded) << c.name;
    EXPECT_EQ(answer.Number, c.number) << c.name;
    EXPECT_EQ(console.out, "") << c.name;  // the caller writes the prompt
  }
}

TEST(AskNumber, FailedReadEndsInput) {
  FakeConsole console({}, ReadOutcome::Failed);
  EXPECT_TRUE(askNumber(console).InputEnded);
}

// The held-files notice: shown again after each Enter while files stay
// held, with whatever the check found that time; over when none is held, or
// at end of input or a failed read without asking again.
TEST(WaitWhileFilesHeld, AsksAgainUntilNothingIsHeldOrInputEnds) {
  const HeldFilesFound gameAndEditor{{"a.jar", "模组 2.jar"}, {{"Java(TM) Platform SE binary", 4242}, {"编辑器", 77}}};
  const HeldFilesFound nobodyNamed{{"a.jar"}, {}};
  const HeldFilesFound oddName{{"a.jar"}, {{"bad\x1B[2Jname", 5}}};
  const std::string block2 =
      "以下 mod 文件正被其他程序使用：[a.jar 模组 2.jar]\n"
      "  - Java(TM) Platform SE binary（进程 4242）\n"
      "  - 编辑器（进程 77）\n"
      "请关闭游戏或这些程序，然后按 Enter 键继续...\n";
  const std::string block1 = "以下 mod 文件正被其他程序使用：[a.jar]\n请关闭游戏或这些程序，然后按 Enter 键继续...\n";
  struct Case {
    const char* what;
    std::vector<HeldFilesFound> looks;  // what each check finds; then nothing held
    std::deque<std::string> input;
    ReadOutcome afterInput;
    std::string out;
    int checks;
    int reads;
  };
  const std::vector<Case> cases = {
      {"nothing held", {}, {"x\n"}, ReadOutcome::EndOfInput, "", 1, 0},
      {"released after two Enters",
       {gameAndEditor, nobodyNamed},
       {"\n", "\n", "y\n"},
       ReadOutcome::EndOfInput,
       block2 + block1,
       3,
       2},
      {"end of input", {nobodyNamed, nobodyNamed, nobodyNamed}, {}, ReadOutcome::EndOfInput, block1, 1, 1},
      {"a failed read", {nobodyNamed, nobodyNamed}, {}, ReadOutcome::Failed, block1, 1, 1},
      {"a holder's name cannot draw",
       {oddName},
       {"\n"},
       ReadOutcome::EndOfInput,
       "以下 mod 文件正被其他程序使用：[a.jar]\n  - bad\\x1B[2Jname（进程 5）\n请关闭游戏或这些程序，然后按 Enter 键继续...\n",
       2,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeConsole console(c.input, c.afterInput);
    int checks = 0;
    waitWhileFilesHeld(console, [&] {
      const std::size_t look = static_cast<std::size_t>(checks++);
      return look < c.looks.size() ? c.looks[look] : HeldFilesFound{};
    });
    EXPECT_EQ(console.out, c.out);
    EXPECT_EQ(checks, c.checks);
    EXPECT_EQ(console.reads, c.reads);
  }
}

TEST(LogLine, StampThenMessageThenOneLineEnd) {
  LocalTime t{2024, 1, 2, 3, 4, 5, 0};
  EXPECT_EQ(logLineText(t, "已删除 old.jar"), "2024/01/02 03:04:05 已删除 old.jar\n");
  EXPECT_EQ(logLineText(t, "done\n"), "2024/01/02 03:04:05 done\n");
  t.Hour = 23;
  t.Month = 12;
  t.Day = 31;
  EXPECT_EQ(logLineText(t, ""), "2024/12/31 23:04:05 \n");
}

TEST(LogLine, ThreadsNeverMixWithinALine) {
  FakeConsole console;
  LogSink log = makeLogSink(console);
  constexpr int kThreads = 10;
  constexpr int kLines = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) log("worker " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();

  const std::regex line(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) worker (\d+) line (\d+)\n)");
  std::vector<int> next(kThreads, 0);
  std::string previousStamp;
  int count = 0;
  for (auto it = std::sregex_iterator(console.err.begin(), console.err.end(), line); it != std::sregex_iterator();
       ++it) {
    int worker = std::stoi((*it)[2]);
    // Each thread's lines come out in the order it wrote them.
    EXPECT_EQ(std::stoi((*it)[3]), next[worker]++);
    EXPECT_LE(previousStamp, (*it)[1].str());
    previousStamp = (*it)[1];
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
  // Nothing else was written: every byte belongs to a whole line.
  EXPECT_EQ(std::regex_replace(console.err, line, ""), "");
  EXPECT_EQ(console.errWrites, kThreads * kLines);
}

// A log line's time stamp, which the tests cannot know.
std::string stampless(std::string err) {
  static const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return std::regex_replace(err, stamp, "T ");
}

// Log lines carry names and failures from the network: whatever control
// characters they hold reach the console as text, and each stays one line.
TEST(LogLine, ControlCharactersOfTheMessageAreEscaped) {
  struct Case {
    std::string message;
    std::string shown;
  };
  const Case cases[] = {
      {"下载完成：a.jar", "T 下载完成：a.jar\n"},
      {"下载完成：a.jar\n", "T 下载完成：a.jar\n"},
      {"HTTP 404 \x1b[1A\x1b[2K\r下载完成：x\x1b]0;t\x07",
       "T HTTP 404 \\x1B[1A\\x1B[2K\\x0D下载完成：x\\x1B]0;t\\x07\n"},
      {"a\nb\u009b31m", "T a\\x0Ab\\xC2\\x9B31m\n"},
      {"C:\\mods\\\"a\".jar", "T C:\\mods\\\"a\".jar\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.message));
    FakeConsole console;
    writeLog(console, c.message);
    EXPECT_EQ(stampless(console.err), c.shown);
  }
}

TEST(StatusLine, LogLinesAreWrittenAboveIt) {
  FakeConsole console;
  console.columns = 80;
  writeLog(console, "before");
  showStatus(console, "下载中：0/2 个文件");
  writeLog(console, "(1/2) 已加入下载队列：a.jar");
  showStatus(console, "下载中：1/2 个文件");
  writeLog(console, "下载完成：a.jar");
  showStatus(console, "");
  writeLog(console, "after");
  showStatus(console, "");  // nothing shown: nothing to remove
  EXPECT_EQ(stampless(console.err),
            "T before\n"
            "[status:下载中：0/2 个文件]"
            "[clear]T (1/2) 已加入下载队列：a.jar\n[status:下载中：0/2 个文件]"
            "[status:下载中：1/2 个文件]"
            "[clear]T 下载完成：a.jar\n[status:下载中：1/2 个文件]"
            "[clear]"
            "T after\n");
}

TEST(StatusLine, OnlyTheConsoleShowingItIsTouched) {
  FakeConsole shown;
  FakeConsole other;
  shown.columns = other.columns = 80;
  showStatus(shown, "status");
  writeLog(other, "line");
  showStatus(other, "");
  EXPECT_EQ(stampless(other.err), "T line\n");
  EXPECT_EQ(shown.err, "[status:status]");
  showStatus(shown, "");
  EXPECT_EQ(shown.err, "[status:status][clear]");
}

TEST(StatusLine, RedrawsNeverMixWithLogLines) {
  FakeConsole console;
  console.columns = 80;
  LogSink log = makeLogSink(console);
  constexpr int kThreads = 4;
  constexpr int kLines = 40;
  std::atomic<bool> logging{true};
  std::thread drawer([&] {
    for (int i = 0; logging; ++i) showStatus(console, "status " + std::to_string(i));
    showStatus(console, "");
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) log("worker " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  logging = false;
  drawer.join();

  // Every byte is a whole line, a whole drawing or a clearing, and a line
  // written while a status was shown has a clearing before it and the same
  // status after it.
  const std::regex token(
      R"(\[status:(status \d+)\]|\[clear\]|\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} worker \d+ line \d+\n)");
  std::vector<std::string> tokens;
  std::string shown;
  std::size_t consumed = 0;
  int lines = 0;
  for (auto it = std::sregex_iterator(console.err.begin(), console.err.end(), token); it != std::sregex_iterator();
       ++it) {
    ASSERT_EQ(static_cast<std::size_t>(it->position()), consumed) << "stray bytes at " << consumed;
    consumed += it->length();
    tokens.push_back(it->str());
  }
  ASSERT_EQ(consumed, console.err.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].rfind("[status:", 0) == 0) {
      shown = tokens[i];
    } else if (tokens[i] == "[clear]") {
      const bool beforeLine = i + 1 < tokens.size() && tokens[i + 1].back() == '\n';
      if (!beforeLine) shown.clear();  // the line's removal for good
    } else {
      ++lines;
      if (shown.empty()) continue;
      ASSERT_GT(i, 0u);
      EXPECT_EQ(tokens[i - 1], "[clear]") << i;
      ASSERT_LT(i + 1, tokens.size());
      EXPECT_EQ(tokens[i + 1], shown) << i;
    }
  }
  EXPECT_EQ(lines, kThreads * kLines);
  EXPECT_EQ(tokens.back(), "[clear]");
}

}  // namespace
}  // namespace quorvel::app
