// inventory.h
//
// What the mods folder holds: every file below it, digested. Runs on the
// main thread only.
#pragma once

#include <map>
#include <optional>
#include <string>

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

// Walks `modsFolder` in walk order and digests every entry that is not a
// directory (the root too, when it names a file). The first failure ends the
// inventory; no partial table is returned.
Result<Inventory> takeInventory(const std::string& modsFolder);

}  // namespace quorvel::local
