// walk.h
//
// The one order in which the program visits a directory tree: the root
// first, then each directory's entries in ascending byte order of their
// names, depth first. Symbolic links are never followed: a link is visited
// as an entry that is not a directory, and never entered.
#pragma once

#include <functional>
#include <string>

#include "common/result.h"

namespace quorvel::local {

struct WalkEntry {
  std::string Path;          // the parent's path and the name joined; below "." just the name
  std::string Name;          // the entry's own name (for the root, its last component)
  bool IsDirectory = false;  // a real directory, not a link to one
  int Depth = 0;             // 0 for the root, 1 for entries directly inside it
};

using WalkVisitor = std::function<Status(const WalkEntry&)>;

// Calls `visit` for every entry in walk order. The first failure (the root
// missing or unreadable, a directory that cannot be listed, or a failure
// returned by `visit`) ends the walk and is returned.
Status walkTree(const std::string& root, const WalkVisitor& visit);

}  // namespace quorvel::local
