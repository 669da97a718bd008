// inventory.h
//
// What the mods folder holds: every file below it, digested. Each call
// digests on a small pool of threads of its own and returns once they have
// all ended; calls share nothing.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "common/parallel_digest.h"
#include "common/result.h"

namespace quorvel::local {

struct LocalFile {
  std::string Hash;  // digest text of the copy visited last
  // Digest text of the file of this name directly inside the mods folder,
  // when there is one: the only copy a removal may touch.
  std::optional<std::string> DirectHash;
};

// A file's base name -> what was found under that name; when several files
// share a base name, the one visited last in walk order.
using Inventory = std::map<std::string, LocalFile>;

struct InventoryOptions {
  unsigned Threads = 0;                // files digested at once; 0: defaultDigestThreads()
  DigestProgress* Progress = nullptr;  // may be null; files and bytes digested so far
};

// Walks `modsFolder` in walk order and digests every entry that is not a
// directory (the root too, when it names a file), several files at once;
// the download queue's temporary files directly inside it are passed over. The
// outcome is that of digesting them one after another in walk order: the
// first failure in walk order ends the inventory, and no partial table is
// returned.
Result<Inventory> takeInventory(const std::string& modsFolder, const InventoryOptions& options = {});

}  // namespace quorvel::local
