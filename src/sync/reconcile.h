// reconcile.h
//
// Deciding what to remove and what to download, and carrying out removals.
// The decisions are taken from one inventory, taken before any removal.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/log_sink.h"
#include "common/result.h"
#include "local/inventory.h"
#include "wire/wire.h"

namespace quorvel::sync {

// Names of `Delete` present locally with exactly that digest text, in the
// table's order.
std::vector<std::string> decideRemovals(const wire::ModList& list, const local::Inventory& localMods);

// Listed mods missing locally or present with another digest text, in list order.
std::vector<wire::Mod> decideDownloads(const wire::ModList& list, const local::Inventory& localMods);

// The names of the files directly inside the mods folder that the run would
// touch: each of `modsToDelete` that removeMods would remove, then each of
// `modsToDownload` that would replace a file already there; each name once.
std::vector<std::string> filesAtStake(const std::vector<std::string>& modsToDelete,
                                      const std::vector<wire::Mod>& modsToDownload, const local::Inventory& localMods);

// The listed mods that the folder cannot hold beside another listed one,
// with the failure each download of them ends with: every name that Windows
// takes for another listed name (windowsCaseClashes, common/names.h). On
// every platform, since a mods folder elsewhere may lie on a file system
// that ignores letter case as well (FAT, exFAT, NTFS).
std::map<std::string, Error> refusedNames(const wire::ModList& list);

// Removes each named file directly inside `modsFolder`, logging each outcome.
// A name whose matching copy lies in a subfolder is not removed.
void removeMods(const std::string& modsFolder, const std::vector<std::string>& modsToDelete,
                const local::Inventory& localMods, const LogSink& log);

}  // namespace quorvel::sync
