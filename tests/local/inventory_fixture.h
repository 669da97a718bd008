// inventory_fixture.h
//
// The fixture of the inventory tests: a mods folder inside a fresh scratch
// directory, a helper that writes files below it, and the sequential
// inventory the parallel one is held against.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "common/digest.h"
#include "common/path.h"
#include "local/inventory.h"
#include "local/walk.h"
#include "support/scratch_dir.h"

namespace quorvel::local {

class InventoryTest : public test_support::ScratchDirTest {
 protected:
  InventoryTest() : ScratchDirTest("quorvel-inventory") {}

  void SetUp() override {
    ScratchDirTest::SetUp();
    useMods("mods");
  }

  // Makes `rel` below the scratch directory the mods folder write() fills.
  void useMods(const std::string& rel) {
    mods_ = joinPath(scratch(), rel);
    std::filesystem::create_directories(toFsPath(mods_));
  }

  void write(const std::string& rel, const std::string& bytes) {
    std::filesystem::path p = toFsPath(mods_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }

  // The path the walk gives an entry below the mods folder: {"sub", "a.jar"}.
  std::string inMods(std::initializer_list<std::string> parts) const {
    std::string path = mods_;
    for (const auto& part : parts) path = joinPath(path, part);
    return path;
  }

  std::string mods_;
};

// The inventory as one thread defines it: each file digested as the walk
// visits it, the first failure ending the walk.
inline Result<Inventory> sequentialInventory(const std::string& folder) {
  Inventory inventory;
  auto walked = walkTree(folder, [&](const WalkEntry& entry) -> Status {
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

using Flat = std::map<std::string, std::tuple<std::string, std::optional<std::string>>>;
inline Flat flat(const Inventory& inventory) {
  Flat out;
  for (const auto& [name, file] : inventory) out[name] = {file.Hash, file.DirectHash};
  return out;
}

// Takes the inventory of `folder` at 1 thread, then several times over at 2
// and 4 threads (a failure, whose choice timing could sway, many times), and
// expects the sequential outcome every time.
inline void expectSequentialOutcome(const std::string& folder, const Result<Inventory>& expected) {
  const int rounds = expected.ok() ? 5 : 20;
  for (unsigned threads : {1u, 2u, 4u}) {
    for (int round = 0; round < (threads == 1 ? 1 : rounds); ++round) {
      InventoryOptions options;
      options.Threads = threads;
      auto got = takeInventory(folder, options);
      ASSERT_EQ(got.ok(), expected.ok()) << "threads " << threads << ", round " << round;
      if (got.ok()) {
        ASSERT_EQ(flat(*got), flat(*expected)) << "threads " << threads << ", round " << round;
      } else {
        ASSERT_EQ(got.error().message, expected.error().message) << "threads " << threads << ", round " << round;
      }
    }
  }
}

}  // namespace quorvel::local
