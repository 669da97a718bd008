// The run's log on a disk that fills up while the run goes on, made with a
// file size limit in a child process (so the test process keeps its own):
// the log stops where the disk did, the console goes on as before.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "app/run_log.h"
#include "common/path.h"
#include "fake_console.h"
#include "support/scratch_dir.h"

namespace quorvel::app {
namespace {

class RunLogPosixTest : public test_support::ScratchDirTest {
 protected:
  RunLogPosixTest() : ScratchDirTest("quorvel-run-log") {}
};

TEST_F(RunLogPosixTest, ALogThatFillsTheDiskStopsAndTheRunGoesOn) {
  const std::string log = joinPath(scratch(), "Quorvel日志.txt");
  const std::string shown = joinPath(scratch(), "shown");
  const std::string line(1000, 'x');
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    auto fake = std::make_unique<testing::FakeConsole>();
    testing::FakeConsole& seen = *fake;
    auto console = withRunLog(std::move(fake), log);
    rlimit before{};
    if (::getrlimit(RLIMIT_FSIZE, &before) != 0) ::_exit(2);
    rlimit limit{2500, before.rlim_max};  // the soft limit alone, to be raised again
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    for (int i = 0; i < 5; ++i) console->writeOut(line + "\n");
    console->writeErr("the last line\n");
    if (::setrlimit(RLIMIT_FSIZE, &before) != 0) ::_exit(3);
    // Once it failed, the log takes nothing more, even with room again.
    console->writeOut("after the disk had room again\n");
    writeFile(shown, seen.out + "|" + seen.err);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string everything;
  for (int i = 0; i < 5; ++i) everything += line + "\n";
  EXPECT_EQ(readFile(shown), everything + "after the disk had room again\n|the last line\n");
  // The mark and two whole lines fit; the third was cut at the limit.
  const std::string written = readFile(log);
  EXPECT_EQ(written.size(), 2500u);
  EXPECT_EQ(written, ("\xEF\xBB\xBF" + everything).substr(0, 2500));
}

}  // namespace
}  // namespace quorvel::app
