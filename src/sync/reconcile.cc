#include "sync/reconcile.h"

#include "common/file.h"
#include "common/path.h"

namespace quorvel::sync {

std::vector<std::string> decideRemovals(const ModList& list, const local::Inventory& localMods) {
  std::vector<std::string> names;
  for (const auto& [name, hash] : list.Delete) {
    auto found = localMods.find(name);
    if (found != localMods.end() && found->second.Hash == hash) names.push_back(name);
  }
  return names;
}

std::vector<Mod> decideDownloads(const ModList& list, const local::Inventory& localMods) {
  std::vector<Mod> mods;
  for (const auto& mod : list.Mods) {
    auto found = localMods.find(mod.Name);
    if (found == localMods.end() || found->second.Hash != mod.Hash) mods.push_back(mod);
  }
  return mods;
}

void removeMods(const std::string& modsFolder, const std::vector<std::string>& modsToDelete,
                const local::Inventory& localMods, const LogSink& log) {
  for (const auto& name : modsToDelete) {
    auto found = localMods.find(name);
    // The digest that matched belongs to a copy in a subfolder; the file of
    // that name directly inside the folder (if any) holds other contents.
    if (found == localMods.end() || !found->second.InModsFolder) {
      log("错误：无法删除 mod " + name + " - the copy whose digest matched lies in a subfolder of " +
          modsFolder + ", so " + joinPath(modsFolder, name) + " was left alone");
      continue;
    }
    if (auto removed = removePath(joinPath(modsFolder, name)); !removed) {
      log("错误：无法删除 mod " + name + " - " + removed.error().message);
      continue;
    }
    log("已删除 mod：" + name);
  }
}

}  // namespace quorvel::sync
