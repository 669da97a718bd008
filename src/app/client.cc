// client.cc
//
// The stages of a run and the driver that calls them in order.
#include "app/client.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "app/dialogue.h"
#include "common/file.h"
#include "common/result.h"
#include "local/settings.h"

namespace quorvel::app {
namespace {

// Fatal messages read "错误：<what> - <failure text>" and get their line end
// from `Exit`.
void printFatal(Console& console, std::string_view what, const Error& error) {
  std::string text = "错误：";
  text += what;
  text += " - ";
  text += error.message;
  console.writeOut(text);
}

std::optional<Config> firstRun(Console& console) {
  auto folders = local::findModsFolders(".");
  if (!folders) {
    printFatal(console, "无法找到 mods 文件夹", folders.error());
    return std::nullopt;
  }
  // An empty list has no number to choose, so asking would only loop.
  if (folders->empty()) {
    printFatal(console, "无法找到 mods 文件夹",
               fail("no folder named mods below the working directory"));
    return std::nullopt;
  }
  console.writeOut("找到以下 mods 文件夹：\n");
  for (std::size_t i = 0; i < folders->size(); ++i) {
    console.writeOut("  " + std::to_string(i + 1) + ". " + (*folders)[i] + "\n");
  }
  const auto count = static_cast<std::int64_t>(folders->size());
  Config config;
  for (;;) {
    console.writeOut("请输入你需要的 mods 文件夹的编号：");
    NumberAnswer answer = askNumber(console);
    if (answer.InputEnded) return std::nullopt;
    if (answer.Number && *answer.Number >= 1 && *answer.Number <= count) {
      config.ModsFolder = (*folders)[static_cast<std::size_t>(*answer.Number - 1)];
      break;
    }
    console.writeOut("编号无效，请输入 1 到 " + std::to_string(count) + " 之间的数字。\n");
  }
  auto bytes = local::configBytes(config);
  if (!bytes) {
    printFatal(console, "无法保存配置", bytes.error());
    return std::nullopt;
  }
  if (auto written = local::writeSettingsFile(local::kSettingsFileName, *bytes); !written) {
    printFatal(console, "无法写入配置文件", written.error());
    return std::nullopt;
  }
  return config;
}

std::optional<Config> laterRun(Console& console) {
  auto bytes = local::readSettingsFile(local::kSettingsFileName);
  if (!bytes) {
    printFatal(console, "无法读取配置文件", bytes.error());
    return std::nullopt;
  }
  auto config = local::parseConfig(*bytes);
  if (!config) {
    printFatal(console, "无法解析配置文件", config.error());
    return std::nullopt;
  }
  // The path is not checked here; a wrong one shows in the inventory.
  return *config;
}

}  // namespace

std::optional<Config> settleModsFolder(Console& console) {
  // Only a file that is certainly missing makes a first run; any doubt takes
  // the reading path, which then reports the cause.
  auto exists = pathExists(local::kSettingsFileName);
  if (exists && *exists == Existence::Missing) return firstRun(console);
  return laterRun(console);
}

void runClient(Console& console, const std::string& baseUrl) {
  std::optional<Config> config = settleModsFolder(console);
  if (!config) return;
  // Fetching the list from baseUrl, the inventory, the reconciliation and
  // the download follow here as their stages are built.
  (void)baseUrl;
}

}  // namespace quorvel::app
