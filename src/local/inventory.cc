// inventory.cc
//
// The inventory: the walk lists the files, digestInParallel digests them, and
// the results are folded into the table in walk order.
#include "local/inventory.h"

#include <vector>

#include "common/digest.h"
#include "local/temporary_files.h"
#include "local/walk.h"

namespace quorvel::local {

Result<Inventory> takeInventory(const std::string& modsFolder, const InventoryOptions& options) {
  // Listing is cheap beside digesting, so the whole walk comes first. A walk
  // failure stands at its place in walk order: it counts only when every file
  // listed before it was digested.
  std::vector<WalkEntry> files;
  Status walked = walkTree(modsFolder, [&](const WalkEntry& entry) -> Status {
    // The temporary files of another run's downloads under way are no mods,
    // and vanish when that run renames them into place.
    const bool temporary = entry.Depth == 1 && isTemporaryName(entry.Name);
    if (!entry.IsDirectory && !temporary) files.push_back(entry);
    return Ok{};
  });

  ParallelDigestOptions pool;
  pool.Threads = options.Threads;
  pool.StopAtFirstFailure = true;
  pool.Progress = options.Progress;
  auto hashes = digestInParallel(
      files, [](const WalkEntry& file, const DigestTask& task) { return digestFile(file.Path, &task); }, pool);

  Inventory inventory;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (!hashes[i]) return hashes[i].error();
    LocalFile& file = inventory[files[i].Name];
    if (files[i].Depth == 1) file.DirectHash = *hashes[i];
    file.Hash = std::move(*hashes[i]);
  }
  if (!walked) return walked.error();
  return inventory;
}

}  // namespace quorvel::local
