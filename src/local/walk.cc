// walk.cc
//
// The tree walk on top of the file seam, which lists a directory and tells a
// real directory from a link (or any other reparse point) on each platform.
#include "local/walk.h"

#include <algorithm>
#include <vector>

#include "common/file.h"
#include "common/path.h"

namespace quorvel::local {
namespace {

Status walkDirectory(const std::string& path, int depth, const WalkVisitor& visit) {
  auto listed = listDirectory(path);
  if (!listed) return listed.error();
  std::vector<DirectoryEntry>& children = *listed;
  // std::string compares as unsigned bytes, which is the order wanted.
  std::sort(children.begin(), children.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.Name < b.Name; });
  for (auto& child : children) {
    WalkEntry entry{path == "." ? child.Name : joinPath(path, child.Name), child.Name,
                    child.Kind == EntryKind::Directory, depth + 1};
    if (auto s = visit(entry); !s) return s;
    if (entry.IsDirectory) {
      if (auto s = walkDirectory(entry.Path, depth + 1, visit); !s) return s;
    }
  }
  return Ok{};
}

}  // namespace

Status walkTree(const std::string& root, const WalkVisitor& visit) {
  auto kind = entryKind(root);
  if (!kind) return kind.error();
  WalkEntry entry{root, baseName(root), *kind == EntryKind::Directory, 0};
  if (auto s = visit(entry); !s) return s;
  if (!entry.IsDirectory) return Ok{};
  return walkDirectory(root, 0, visit);
}

}  // namespace quorvel::local
