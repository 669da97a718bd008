// reconcile.h
//
// Deciding what to remove and what to download, and carrying out removals.
// The decisions are taken from one inventory, taken before any removal.
#pragma once

#include <string>
#include <vector>

#include "common/log_sink.h"
#include "local/inventory.h"
#include "wire/wire.h"

namespace quorvel::sync {

// Names of `Delete` present locally with exactly that digest text, in the
// table's order.
std::vector<std::string> decideRemovals(const wire::ModList& list, const local::Inventory& localMods);

// Listed mods missing locally or present with another digest text, in list order.
std::vector<wire::Mod> decideDownloads(const wire::ModList& list, const local::Inventory& localMods);

// Removes each named file directly inside `modsFolder`, logging each outcome.
// A name whose matching copy lies in a subfolder is not removed.
void removeMods(const std::string& modsFolder, const std::vector<std::string>& modsToDelete,
                const local::Inventory& localMods, const LogSink& log);

}  // namespace quorvel::sync
