// held_files.h
//
// Mod files that another program holds open so that they can be neither
// replaced nor removed (on Windows a running game opens its jars sharing
// reading and writing but not deletion), and the programs that hold them,
// as the system names them. One backend file per platform: on POSIX
// systems no program holds a file this way, so nothing is ever held there.
// Keeps no state; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::local {

struct FileHolder {
  std::string Name;  // the program's name as the system gives it, UTF-8
  std::uint32_t ProcessId = 0;
};

// Those of `paths` that another program holds open without sharing their
// deletion, in the order given. A path that cannot be looked at for any
// other reason (gone, access denied) counts as not held: the removal or
// replacement then tells its own failure.
std::vector<std::string> findHeldFiles(const std::vector<std::string>& paths);

// The programs holding any of `paths` open, each once, in the system's
// order; empty when the system names none or cannot tell.
std::vector<FileHolder> findFileHolders(const std::vector<std::string>& paths);

}  // namespace quorvel::local
