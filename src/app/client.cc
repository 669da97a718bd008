// client.cc
//
// The stages of a run and the driver that calls them in order. Every text
// a stage shows that may hold text from the network (a failure, a name from
// the list) is shown with its control characters escaped
// (common/log_escape.h); the log escapes its lines itself (dialogue.h).
#include "app/client.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "app/dialogue.h"
#include "app/status_line.h"
#include "common/file.h"
#include "common/log_escape.h"
#include "common/path.h"
#include "common/result.h"
#include "local/held_files.h"
#include "local/inventory.h"
#include "local/own_executable.h"
#include "local/settings.h"
#include "local/temporary_files.h"
#include "sync/download.h"
#include "sync/fetch.h"
#include "sync/http_client.h"
#include "sync/list_state.h"
#include "sync/reconcile.h"
#include "sync/self_update.h"
#include "wire/client_version.h"
#include "wire/signed_list.h"

namespace quorvel::app {
namespace {

// Fatal messages read "错误：<what> - <failure text>" and get their line end
// from `Exit`.
void printFatal(Console& console, std::string_view what, const Error& error) {
  std::string text = "错误：";
  text += what;
  text += " - ";
  text += logEscaped(error.message, LogEscape::Console);
  console.writeOut(text);
}

// A name from the list as the console shows it.
std::string shownName(const std::string& name) { return logEscaped(name, LogEscape::Console); }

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
  // Only a signed list has a time that tells an older list from a newer one.
  const std::optional<std::int64_t> newest =
      keys->empty() ? std::nullopt : sync::readNewestIssued(sync::kListStateFileName);
  std::optional<std::int64_t> taken;
  auto list = sync::fetchModList(http, baseUrl, *keys, newest, &taken);
  if (!list) {
    // The fetch already words its failures as whole messages.
    console.writeOut(logEscaped(list.error().message, LogEscape::Console));
    return std::nullopt;
  }
  // Recorded before anything is touched, so that a run killed later still
  // refuses the older lists next time. A record that cannot be written
  // leaves this run as it is; the next one checks against the last record.
  if (taken && (!newest || *taken > *newest)) {
    if (Status s = sync::writeNewestIssued(sync::kListStateFileName, *taken); !s) {
      writeLog(console, "错误：无法写入列表记录 - " + s.error().message);
    }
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

// Of the files named (directly inside the mods folder), those another
// program holds, and who holds them.
HeldFilesFound heldAmong(const std::string& modsFolder, const std::vector<std::string>& names) {
  std::vector<std::string> paths;
  for (const std::string& name : names) paths.push_back(joinPath(modsFolder, name));
  const std::vector<std::string> held = local::findHeldFiles(paths);
  HeldFilesFound found;
  if (held.empty()) return found;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (std::find(held.begin(), held.end(), paths[i]) != held.end()) found.Names.push_back(names[i]);
  }
  found.Holders = local::findFileHolders(held);
  return found;
}

std::optional<std::vector<wire::Mod>> reconcile(Console& console, const local::Config& config,
                                                const wire::ModList& modList, const local::Inventory& localMods) {
  // Both sets come from the inventory taken before any removal.
  const std::vector<std::string> modsToDelete = sync::decideRemovals(modList, localMods);
  const std::vector<wire::Mod> modsToDownload = sync::decideDownloads(modList, localMods);
  // A running game holds its mods for as long as it runs: the player is
  // asked to close it before anything is asked or touched, since nothing
  // else would help.
  const std::vector<std::string> atStake = sync::filesAtStake(modsToDelete, modsToDownload, localMods);
  if (!atStake.empty()) waitWhileFilesHeld(console, [&] { return heldAmong(config.ModsFolder, atStake); });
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
  for (const wire::Mod& mod : modsToDownload) console.writeOut("  - " + shownName(mod.Name) + "\n");
  if (!askConfirmation(console)) return std::nullopt;
  return modsToDownload;
}

void download(Console& console, sync::HttpClient& http, const std::string& baseUrl, const local::Config& config,
              const wire::ModList& modList, const std::vector<wire::Mod>& modsToDownload) {
  sync::DownloadProgress progress;
  std::size_t failed = 0;
  {
    StatusLine status(console, downloadStatus(progress, modsToDownload.size()));
    failed = sync::runDownloadQueue(http, baseUrl, config.ModsFolder, modsToDownload, makeLogSink(console), &progress,
                                    sync::refusedNames(modList));
  }  // the status line is gone before the outcome line
  // A player told that all is well starts the game with the wrong mods.
  if (failed == 0) {
    console.writeOut("所有 mod 已更新完毕。\n");
  } else {
    console.writeOut("有 " + std::to_string(failed) + " 个 mod 下载失败，请查看上面的错误信息后重新运行本程序。\n");
  }
}

}  // namespace

void updateSelf(Console& console, sync::HttpClient& http, const std::string& baseUrl, const wire::SelfDescription& self,
                const wire::ModList& modList, const Result<std::string>& executable) {
  auto failed = [&](const Error& error) {
    console.writeOut("错误：无法更新 Quorvel - " + logEscaped(error.message, LogEscape::Console) + "\n");
  };
  if (!sync::newerRelease(modList, self)) return;
  auto due = executable ? sync::updateDue(modList, self, *executable)
                        : Result<std::optional<wire::ClientRelease>>(executable.error());
  if (due && !*due) return;  // the running file is that build already
  const wire::ClientRelease& announced = modList.Clients.at(self.Platform);
  const std::string version = wire::clientVersionText(announced.Version);
  console.writeOut("发现 Quorvel 新版本 " + version + "（当前版本 " + wire::clientVersionText(self.Version) +
                   "），正在更新...\n");
  if (!due) return failed(due.error());
  if (Status taken = sync::takeRelease(http, baseUrl, announced, self, *executable); !taken) {
    return failed(taken.error());
  }
  console.writeOut("Quorvel 已更新到 " + version + "，下次运行时生效。\n");
}

void runClient(Console& console, const std::string& baseUrl, const wire::SelfDescription& self,
               std::chrono::milliseconds stallLimit) {
  // What an earlier update left beside the program goes first, whatever
  // this run does.
  const Result<std::string> executable = local::runningExecutablePath();
  if (executable) local::removeReplacementLeftovers(*executable);
  const std::optional<local::Config> config = settleModsFolder(console);
  if (!config) return;
  const std::unique_ptr<sync::HttpClient> http = sync::createHttpClient(stallLimit);
  // The list comes first, so a wrong folder path shows only after the server answered.
  const std::optional<wire::ModList> modList = fetchList(console, *http, baseUrl, self.ListKeys);
  if (!modList) return;
  // Only a list whose signature was checked may change the program itself.
  if (!self.ListKeys.empty()) updateSelf(console, *http, baseUrl, self, *modList, executable);
  // What a killed run left is neither kept nor digested.
  local::removeLeftovers(config->ModsFolder);
  const std::optional<local::Inventory> localMods = takeLocalInventory(console, *config);
  if (!localMods) return;
  const std::optional<std::vector<wire::Mod>> modsToDownload = reconcile(console, *config, *modList, *localMods);
  if (!modsToDownload) return;
  download(console, *http, baseUrl, *config, *modList, *modsToDownload);
}

}  // namespace quorvel::app
