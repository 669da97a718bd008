// The run's log against a fake console in a scratch directory: both streams
// copied in the order written (from several threads too) after a byte-order
// mark, nothing of the status line or the title, the previous run's file
// replaced, and a log that cannot be had (a directory in its place, a run
// still writing it) changing nothing the console shows.
#include "app/run_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/path.h"
#include "fake_console.h"
#include "support/scratch_dir.h"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeConsole;

const std::string kBom = "\xEF\xBB\xBF";

class RunLogTest : public test_support::ScratchDirTest {
 protected:
  RunLogTest() : ScratchDirTest("quorvel-run-log") {}

  std::string logPath() const { return joinPath(scratch(), "Quorvel日志.txt"); }
  std::string logBytes() const { return readFile(fs::u8path(logPath())); }

  // A console wrapped with the log; `fake` stays readable through `seen`.
  std::unique_ptr<Console> logged(FakeConsole*& seen, std::deque<std::string> input = {}) {
    auto fake = std::make_unique<FakeConsole>(std::move(input));
    fake->columns = 80;
    fake->titled = true;
    seen = fake.get();
    return withRunLog(std::move(fake), logPath());
  }

  // What every case does to the console, and what the fake must show.
  static void talk(Console& console) {
    console.writeOut("以下 mod 需要下载：\n");
    console.drawStatus("下载中：0/1 个文件");
    console.setTitle("Quorvel - 下载中 0/1");
    console.writeErr("2026/12/16 05:15:39 下载完成：a.jar\n");
    console.clearStatus();
    console.setTitle("");
    console.writeOut("所有 mod 已更新完毕。\n");
  }
  static constexpr const char* kOut = "以下 mod 需要下载：\n所有 mod 已更新完毕。\n";
  static constexpr const char* kErr = "[status:下载中：0/1 个文件]2026/12/16 05:15:39 下载完成：a.jar\n[clear]";
};

TEST_F(RunLogTest, BothStreamsInTheirOrderWithoutStatusOrTitle) {
  FakeConsole* fake = nullptr;
  auto console = logged(fake, {"y\n"});
  talk(*console);
  EXPECT_EQ(console->readLine().Line, "y\n");
  EXPECT_EQ(console->statusColumns(), 80);
  EXPECT_TRUE(console->hasTitle());

  EXPECT_EQ(fake->out, kOut);
  EXPECT_EQ(fake->err, kErr);
  EXPECT_EQ(fake->titles, (std::vector<std::string>{"Quorvel - 下载中 0/1", ""}));
  EXPECT_EQ(logBytes(), kBom +
                            "以下 mod 需要下载：\n"
                            "2026/12/16 05:15:39 下载完成：a.jar\n"
                            "所有 mod 已更新完毕。\n");
}

TEST_F(RunLogTest, TheNextRunReplacesThePreviousLog) {
  writeFile(fs::u8path(logPath()), kBom + std::string(10000, 'x'));
  FakeConsole* fake = nullptr;
  auto console = logged(fake);
  EXPECT_EQ(logBytes(), kBom);  // emptied as the run starts
  console->writeOut("错误：无法从服务器获取 mod 列表 - ...");
  EXPECT_EQ(logBytes(), kBom + "错误：无法从服务器获取 mod 列表 - ...");
}

TEST_F(RunLogTest, ALogThatCannotBeHadChangesNothingElse) {
  struct Case {
    const char* what;
    void (*prepare)(const std::string& path);
  };
  const Case cases[] = {
      {"a directory in its place",
       [](const std::string& path) {
         fs::create_directory(fs::u8path(path));
         writeFile(fs::u8path(path) / "inside", "kept");
       }},
      {"a run still writing it", [](const std::string&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(fs::u8path(logPath()));
    c.prepare(logPath());
    FakeConsole* first = nullptr;
    auto running = logged(first);  // holds the log in the second case only
    running->writeOut("the first run's line\n");
    FakeConsole* fake = nullptr;
    auto console = logged(fake, {"\n"});
    talk(*console);
    EXPECT_EQ(console->readLine().Line, "\n");
    EXPECT_EQ(fake->out, kOut);
    EXPECT_EQ(fake->err, kErr);
    if (fs::is_directory(fs::u8path(logPath()))) {
      EXPECT_EQ(readFile(fs::u8path(logPath()) / "inside"), "kept");
    } else {
      EXPECT_EQ(logBytes(), kBom + "the first run's line\n");  // the first run's log stays whole
    }
  }
}

TEST_F(RunLogTest, LinesFromManyThreadsKeepTheConsolesOrder) {
  FakeConsole* fake = nullptr;
  auto console = logged(fake);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&console, t] {
      for (int i = 0; i < 25; ++i) console->writeErr("下载队列 " + std::to_string(t) + "：" + std::to_string(i) + "\n");
    });
  }
  console->writeOut("确认操作？（y/n）：\n");
  for (auto& thread : threads) thread.join();
  const std::string log = logBytes();
  ASSERT_TRUE(log.starts_with(kBom));
  // The fake writes byte by byte, so only one order of whole lines in both
  // places passes; the prompt went to standard output, the rest to error.
  std::string err = log.substr(kBom.size());
  const std::string prompt = "确认操作？（y/n）：\n";
  const auto at = err.find(prompt);
  ASSERT_NE(at, std::string::npos);
  err.erase(at, prompt.size());
  EXPECT_EQ(err, fake->err);
  std::size_t lines = 0;
  for (std::size_t start = 0; start < err.size(); ++lines) {
    const std::size_t end = err.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(err.compare(start, std::string("下载队列 ").size(), "下载队列 ") == 0)
        << err.substr(start, end - start);
    start = end + 1;
  }
  EXPECT_EQ(lines, 100u);
}

}  // namespace
}  // namespace quorvel::app
