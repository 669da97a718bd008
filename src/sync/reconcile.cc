// reconcile.cc
//
// The two decisions, and removals that check, before each one, that the file
// directly inside the folder is the very version the list retires.
#include "sync/reconcile.h"

#include <algorithm>

#include "common/file.h"
#include "common/names.h"
#include "common/path.h"

namespace quorvel::sync {

std::vector<std::string> decideRemovals(const wire::ModList& list, const local::Inventory& localMods) {
  std::vector<std::string> names;
  for (const auto& [name, hash] : list.Delete) {
    auto found = localMods.find(name);
    if (found != localMods.end() && found->second.Hash == hash) names.push_back(name);
  }
  return names;
}

std::vector<wire::Mod> decideDownloads(const wire::ModList& list, const local::Inventory& localMods) {
  std::vector<wire::Mod> mods;
  for (const auto& mod : list.Mods) {
    auto found = localMods.find(mod.Name);
    if (found == localMods.end() || found->second.Hash != mod.Hash) mods.push_back(mod);
  }
  return mods;
}

namespace {

// Only the file directly inside the folder is ever removed, and only when it
// holds the very contents the list names; the digest that matched may belong
// to a same-named copy in a subfolder.
bool removable(const local::LocalFile& file) { return file.DirectHash && *file.DirectHash == file.Hash; }

}  // namespace

std::vector<std::string> filesAtStake(const std::vector<std::string>& modsToDelete,
                                      const std::vector<wire::Mod>& modsToDownload, const local::Inventory& localMods) {
  std::vector<std::string> names;
  auto add = [&names](const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  for (const std::string& name : modsToDelete) {
    auto found = localMods.find(name);
    if (found != localMods.end() && removable(found->second)) add(name);
  }
  for (const wire::Mod& mod : modsToDownload) {
    auto found = localMods.find(mod.Name);
    if (found != localMods.end() && found->second.DirectHash) add(mod.Name);
  }
  return names;
}

std::map<std::string, Error> refusedNames(const wire::ModList& list) {
  std::vector<std::string> names;
  names.reserve(list.Mods.size());
  for (const auto& mod : list.Mods) names.push_back(mod.Name);
  std::map<std::string, Error> refused;
  for (const auto& [name, other] : windowsCaseClashes(names)) {
    refused.emplace(name, fail("the list also names \"" + other + "\", which differs only in letter case: Windows " +
                               "keeps one file for both, which each download would overwrite"));
  }
  return refused;
}

void removeMods(const std::string& modsFolder, const std::vector<std::string>& modsToDelete,
                const local::Inventory& localMods, const LogSink& log) {
  for (const auto& name : modsToDelete) {
    const std::string path = joinPath(modsFolder, name);
    auto found = localMods.find(name);
    if (found == localMods.end()) continue;
    const local::LocalFile& file = found->second;
    if (!file.DirectHash) {
      log("错误：无法删除 mod " + name + " - " + path +
          " does not exist; the copy whose digest matched lies in a subfolder");
      continue;
    }
    if (!removable(file)) {
      log("错误：无法删除 mod " + name + " - " + path +
          " holds other contents than the version to remove; the copy whose digest matched lies in a subfolder");
      continue;
    }
    if (auto removed = removePath(path); !removed) {
      log("错误：无法删除 mod " + name + " - " + removed.error().message);
      continue;
    }
    log("已删除 mod：" + name);
  }
}

}  // namespace quorvel::sync
