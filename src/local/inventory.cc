#include "local/inventory.h"

#include "common/digest.h"
#include "local/walk.h"

namespace quorvel::local {

Result<Inventory> takeInventory(const std::string& modsFolder) {
  Inventory inventory;
  auto walked = walkTree(modsFolder, [&](const WalkEntry& entry) -> Status {
    if (entry.IsDirectory) return Ok{};
    auto hash = digestFile(entry.Path);
    if (!hash) return hash.error();
    LocalFile& file = inventory[entry.Name];
    if (entry.Depth == 1) file.DirectHash = *hash;
    file.Hash = std::move(*hash);
    return Ok{};
  });
  if (!walked) return walked.error();
  return inventory;
}

}  // namespace quorvel::local
