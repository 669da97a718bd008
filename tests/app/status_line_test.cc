// The status line's thread against a fake console: drawn only where the
// console can show it, cut to the window, redrawn only when it changes, and
// gone when the stage ends; the window's title likewise.
#include "app/status_line.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "fake_console.h"

namespace quorvel::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeConsole;

// Only a guard against a hang: no test waits this long when it passes.
constexpr auto kPatience = 60s;

// Counts the calls of a text function; tests wait for a number of them.
class Calls {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool await(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

TEST(StatusLineThread, RedirectedStandardErrorGetsNothing) {
  FakeConsole console;  // no columns: standard error is not a console
  Calls calls;
  {
    StatusLine status(console, [&](auto) { return calls.add(), StatusTexts{"下载中", "Quorvel - 下载中"}; });
    std::this_thread::sleep_for(3 * kStatusPeriod);
  }
  EXPECT_EQ(calls.count(), 0);
  EXPECT_EQ(console.err, "");
  EXPECT_TRUE(console.titles.empty());
}

TEST(StatusLineThread, DrawnCutToTheWindowOnlyWhenChangedAndRemovedAtTheEnd) {
  FakeConsole console;
  console.columns = 10;
  Calls calls;
  {
    StatusLine status(console, [&](auto) {
      calls.add();
      return StatusTexts{"下载中：3/12 个文件", ""};
    });
    ASSERT_TRUE(calls.await(3));
  }
  // Nine columns, the last one left free: "下载中：" takes eight.
  EXPECT_EQ(console.err, "[status:下载中：3][clear]");
}

TEST(StatusLineThread, ResizedWindowCutsTheNextDrawing) {
  FakeConsole console;
  console.columns = 40;
  Calls calls;
  {
    // Runs on the line's thread, which also reads the width, so the
    // resizing needs no lock.
    StatusLine status(console, [&](auto) {
      calls.add();
      if (calls.count() == 2) console.columns = 6;
      return StatusTexts{"正在计算哈希值：120 个文件", ""};
    });
    ASSERT_TRUE(calls.await(4));
  }
  EXPECT_EQ(console.err, "[status:正在计算哈希值：120 个文件][status:正在][clear]");
}

TEST(StatusLineThread, StageShorterThanTheDelayShowsNothing) {
  FakeConsole console;
  console.columns = 80;
  console.titled = true;
  Calls calls;
  {
    StatusLine status(
        console,
        [&](auto) {
          return calls.add(), StatusTexts{"正在计算哈希值", "Quorvel"};
        },
        kPatience);
  }
  EXPECT_EQ(calls.count(), 0);
  EXPECT_EQ(console.err, "");
  EXPECT_TRUE(console.titles.empty()) << "a title never shown is not put back either";
}

// A console window with standard error redirected: the title alone, set
// when it changes and put back at the end.
TEST(StatusLineThread, TitleShownOnlyWhenChangedAndPutBackAtTheEnd) {
  FakeConsole console;
  console.titled = true;
  Calls calls;
  {
    StatusLine status(console, [&](auto) {
      calls.add();
      return StatusTexts{"下载中：1/3 个文件", calls.count() < 3 ? "Quorvel - 下载中 1/3" : "Quorvel - 下载中 2/3"};
    });
    ASSERT_TRUE(calls.await(5));
  }
  EXPECT_EQ(console.titles, (std::vector<std::string>{"Quorvel - 下载中 1/3", "Quorvel - 下载中 2/3", ""}));
  EXPECT_EQ(console.err, "") << "no status line where standard error is redirected";
}

TEST(StatusLineThread, DownloadTextFromTheCounters) {
  FakeConsole console;
  console.columns = 200;
  sync::DownloadProgress progress;
  progress.Done = 1;
  progress.Sized = 3;
  progress.BytesExpected = 3 << 20;
  progress.BytesReceived = 1 << 20;
  auto text = downloadStatus(progress, 3);
  // No rate before a second has passed; then the bytes of that second.
  EXPECT_EQ(text(0s).Line, "下载中：1/3 个文件，1.0 MiB / 3.0 MiB");
  progress.BytesReceived = 2 << 20;
  progress.Done = 2;
  StatusTexts later = text(2s);
  EXPECT_EQ(later.Line, "下载中：2/3 个文件，2.0 MiB / 3.0 MiB，512.0 KiB/s，约 2 秒");
  EXPECT_EQ(later.Title, "Quorvel - 下载中 2/3");

  DigestProgress digested;
  digested.Files = 120;
  digested.Bytes = 2254857830;
  EXPECT_EQ(inventoryStatus(digested)(0s).Line, "正在计算哈希值：120 个文件，2.1 GiB");
  EXPECT_EQ(inventoryStatus(digested)(0s).Title, "Quorvel - 计算哈希值 120 个文件");
}

}  // namespace
}  // namespace quorvel::app
