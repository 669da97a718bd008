// client.cc
//
// The stages of a run and the driver that calls them in order.
#include "app/client.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "app/dialogue.h"
#include "app/status_line.h"
#include "common/file.h"
#include "common/result.h"
#include "local/inventory.h"
#include "local/settings.h"
#include "local/temporary_files.h"
#include "sync/download.h"
#include "sync/fetch.h"
#include "sync/http_client.h"
#include "sync/reconcile.h"
#include "wire/signed_list.h"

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

std::optional<local::Config> firstRun(Console& console) {
  auto folders = local::findModsFolders(".");
  if (!folders) {
    printFatal(console, "无法找到 mods 文件夹", folders.error());
    return std::nullopt;
  }
  // An empty list has no number to choose, so asking would only loop.
  if (folders->empty()) {
    printFatal(console, "无法找到 mods 文件夹", fail("no folder named mods below the working directory"));
    return std::nullopt;
  }
  console.writeOut("找到以下 mods 文件夹：\n");
  for (std::size_t i = 0; i < folders->size(); ++i) {
    console.writeOut("  " + std::to_string(i + 1) + ". " + (*folders)[i] + "\n");
  }
  const auto count = static_cast<std::int64_t>(folders->size());
  local::Config config;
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

std::optional<local::Config> laterRun(Console& console) {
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

// "[a b c]": the names separated by single spaces, unquoted.
std::string listForm(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ' ';
    text += names[i];
  }
  text += ']';
  return text;
}

}  // namespace

std::optional<local::Config> settleModsFolder(Console& console) {
  // Only a file that is certainly missing makes a first run; any doubt takes
  // the reading path, which then reports the cause.
  auto exists = pathExists(local::kSettingsFileName);
  if (exists && *exists == Existence::Missing) return firstRun(console);
  return laterRun(console);
}

namespace {

std::optional<wire::ModList> fetchList(Console& console, sync::HttpClient& http, const std::string& baseUrl,
                                       const std::vector<std::string>& listKeys) {
  // The build's keys were checked when it was configured; this only
  // catches a build that went around that check.
  auto keys = wire::parseListKeys(listKeys);
  if (!keys) {
    printFatal(console, "无法验证服务器的 mod 列表", keys.error());
    return std::nullopt;
  }
  auto list = sync::fetchModList(http, baseUrl, *keys);
  if (!list) {
    // The fetch already words its three failures as whole messages.
    console.writeOut(list.error().message);
    return std::nullopt;
  }
  return std::move(*list);
}

std::optional<local::Inventory> takeLocalInventory(Console& console, const local::Config& config) {
  DigestProgress progress;
  local::InventoryOptions options;
  options.Progress = &progress;
  auto inventory = [&] {
    StatusLine status(console, inventoryStatus(progress), kInventoryStatusDelay);
    return local::takeInventory(config.ModsFolder, options);
  }();  // the status line is gone before anything is printed
  if (!inventory) {
    printFatal(console, "无法计算文件的哈希值", inventory.error());
    return std::nullopt;
  }
  return std::move(*inventory);
}

std::optional<std::vector<wire::Mod>> reconcile(Console& console, const local::Config& config,
                                                const wire::ModList& modList, const local::Inventory& localMods) {
  // Both sets come from the inventory taken before any removal.
  const std::vector<std::string> modsToDelete = sync::decideRemovals(modList, localMods);
  const std::vector<wire::Mod> modsToDownload = sync::decideDownloads(modList, localMods);
  if (!modsToDelete.empty()) {
    console.writeOut("以下 mod 需要删除：" + listForm(modsToDelete) + "\n");
    if (askConfirmation(console)) {
      sync::removeMods(config.ModsFolder, modsToDelete, localMods, makeLogSink(console));
    }
  }
  if (modsToDownload.empty()) {
    if (modsToDelete.empty()) console.writeOut("所有 mod 都是最新的，无需更新。\n");
    return std::nullopt;
  }
  console.writeOut("以下 mod 需要下载：\n");
  for (const wire::Mod& mod : modsToDownload) console.writeOut("  - " + mod.Name + "\n");
  if (!askConfirmation(console)) return std::nullopt;
  return modsToDownload;
}

void download(Console& console, sync::HttpClient& http, const std::string& baseUrl, const local::Config& config,
              const std::vector<wire::Mod>& modsToDownload) {
  sync::DownloadProgress progress;
  {
    StatusLine status(console, downloadStatus(progress, modsToDownload.size()));
    sync::runDownloadQueue(http, baseUrl, config.ModsFolder, modsToDownload, makeLogSink(console), &progress);
  }  // the status line is gone before the outcome line
  console.writeOut("所有 mod 已更新完毕。\n");
}

}  // namespace

void runClient(Console& console, const std::string& baseUrl, const std::vector<std::string>& listKeys,
               std::chrono::milliseconds stallLimit) {
  const std::optional<local::Config> config = settleModsFolder(console);
  if (!config) return;
  const std::unique_ptr<sync::HttpClient> http = sync::createHttpClient(stallLimit);
  // The list comes first, so a wrong folder path shows only after the server answered.
  const std::optional<wire::ModList> modList = fetchList(console, *http, baseUrl, listKeys);
  if (!modList) return;
  // What a killed run left is neither kept nor digested.
  local::removeLeftovers(config->ModsFolder);
  const std::optional<local::Inventory> localMods = takeLocalInventory(console, *config);
  if (!localMods) return;
  const std::optional<std::vector<wire::Mod>> modsToDownload = reconcile(console, *config, *modList, *localMods);
  if (!modsToDownload) return;
  download(console, *http, baseUrl, *config, *modsToDownload);
}

}  // namespace quorvel::app
