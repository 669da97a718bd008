// The run driver in this process, in a scratch working directory: the
// first stage settling the mods folder (the question, the settings file and
// its failures), and a run that stops after a fatal stage.
#include "app/client.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_console.h"
#include "support/scratch_dir.h"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeConsole;

const char* const kSettings = "Quorvel配置文件.json";

// Runs each test inside a fresh directory and returns to where it was.
class SettleTest : public test_support::ScratchDirTest {
 protected:
  SettleTest() : ScratchDirTest("quorvel-client", Enter::Yes) {}
};

TEST_F(SettleTest, FirstRunListsAsksAgainOnBadNumbersAndWritesTheChoice) {
  fs::create_directories("a/mods");
  fs::create_directories("mods");
  FakeConsole console({"x\n", "0\n", "3\n", "-1\n", "1\n", "left for later\n"});
  auto config = settleModsFolder(console);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->ModsFolder, "a/mods");
  const std::string prompt = "请输入你需要的 mods 文件夹的编号：";
  const std::string invalid = "编号无效，请输入 1 到 2 之间的数字。\n";
  EXPECT_EQ(console.out,
            "找到以下 mods 文件夹：\n"
            "  1. a/mods\n"
            "  2. mods\n" +
                prompt + invalid + prompt + invalid + prompt + invalid + prompt + invalid + prompt);
  EXPECT_EQ(console.reads, 5);
  EXPECT_EQ(readFile(kSettings), R"({"mods_folder":"a/mods"})");
}

TEST_F(SettleTest, EndOfInputAtTheQuestionEndsTheRunWithoutSettings) {
  fs::create_directories("mods");
  FakeConsole console({"7\n"});
  EXPECT_FALSE(settleModsFolder(console));
  EXPECT_TRUE(console.out.ends_with("编号无效，请输入 1 到 1 之间的数字。\n请输入你需要的 mods 文件夹的编号："));
  EXPECT_FALSE(fs::exists(kSettings));
}

TEST_F(SettleTest, NoModsFolderIsFatalBeforeAnyQuestion) {
  fs::create_directories("Mods");
  writeFile("mods", "a file, not a folder");
  FakeConsole console({"1\n"});
  EXPECT_FALSE(settleModsFolder(console));
  EXPECT_EQ(console.out, "错误：无法找到 mods 文件夹 - no folder named mods below the working directory");
  EXPECT_EQ(console.reads, 0);
  EXPECT_FALSE(fs::exists(kSettings));
}

TEST_F(SettleTest, PathThatIsNotUtf8CannotBeSaved) {
  fs::create_directories("\xFF/mods");
  FakeConsole console({"1\n"});
  EXPECT_FALSE(settleModsFolder(console));
  EXPECT_TRUE(console.out.find("错误：无法保存配置 - ") != std::string::npos) << console.out;
  EXPECT_FALSE(fs::exists(kSettings));
}

TEST_F(SettleTest, LaterRunTakesTheFileWithoutAsking) {
  fs::create_directories("mods");
  writeFile(kSettings, R"({"Mods_Folder":"elsewhere\\mods","other":[1]})");
  FakeConsole console({"1\n"});
  auto config = settleModsFolder(console);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->ModsFolder, "elsewhere\\mods");
  EXPECT_EQ(console.out, "");
  EXPECT_EQ(console.reads, 0);
}

TEST_F(SettleTest, LaterRunFailuresNameTheirStep) {
  fs::create_directories("mods");
  fs::create_directory(kSettings);
  FakeConsole unreadable;
  EXPECT_FALSE(settleModsFolder(unreadable));
  EXPECT_EQ(unreadable.out, "错误：无法读取配置文件 - read Quorvel配置文件.json: Is a directory");
  fs::remove(kSettings);

  writeFile(kSettings, "{\"mods_folder\":3}");
  FakeConsole wrongType;
  EXPECT_FALSE(settleModsFolder(wrongType));
  EXPECT_TRUE(wrongType.out.starts_with("错误：无法解析配置文件 - ")) << wrongType.out;
  EXPECT_EQ(readFile(kSettings), "{\"mods_folder\":3}");  // never rewritten
}

// The existence test looks through links: a dangling link is no settings
// file, so the run is a first run, and writing the file then fails rather
// than going through the link to create its target.
TEST_F(SettleTest, DanglingSettingsLinkIsAFirstRunThatCannotWrite) {
  fs::create_directories("mods");
  for (const char* target : {"nowhere.json", "missing-dir/nowhere.json"}) {
    SCOPED_TRACE(target);
    fs::create_symlink(target, kSettings);
    FakeConsole console({"1\n"});
    EXPECT_FALSE(settleModsFolder(console));
    EXPECT_EQ(console.out,
              "找到以下 mods 文件夹：\n  1. mods\n请输入你需要的 mods 文件夹的编号："
              "错误：无法写入配置文件 - open Quorvel配置文件.json: Too many levels of symbolic links");
    EXPECT_TRUE(fs::is_symlink(kSettings));
    EXPECT_FALSE(fs::exists(target));
    fs::remove(kSettings);
  }
}

TEST_F(SettleTest, LinkToASettingsFileIsRead) {
  fs::create_directories("mods");
  writeFile("kept.json", R"({"mods_folder":"mods"})");
  fs::create_symlink("kept.json", kSettings);
  FakeConsole console({"1\n"});
  auto config = settleModsFolder(console);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->ModsFolder, "mods");
  EXPECT_EQ(console.out, "");
}

TEST_F(SettleTest, DriverStopsAfterAFatalStage) {
  FakeConsole console({"1\n"});
  runClient(console, "http://127.0.0.1:1", {});
  EXPECT_EQ(console.out, "错误：无法找到 mods 文件夹 - no folder named mods below the working directory");
  EXPECT_EQ(console.err, "");
}

}  // namespace
}  // namespace quorvel::app
