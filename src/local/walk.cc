#include "local/walk.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/path.h"

namespace quorvel::local {
namespace fs = std::filesystem;
namespace {

Error walkError(const char* op, const std::string& path, const std::error_code& ec) {
  return fail(std::string(op) + " " + path + ": " + ec.message());
}

struct Child {
  std::string name;
  bool isDirectory;
};

Status walkDirectory(const std::string& path, int depth, const WalkVisitor& visit) {
  std::error_code ec;
  fs::directory_iterator it(toFsPath(path), ec);
  if (ec) return walkError("open", path, ec);
  std::vector<Child> children;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return walkError("readdir", path, ec);
    std::error_code typeEc;
    fs::file_status st = it->symlink_status(typeEc);
    std::string name = fromFsPath(it->path().filename());
    if (typeEc) return walkError("lstat", path == "." ? name : joinPath(path, name), typeEc);
    children.push_back({std::move(name), fs::is_directory(st)});
  }
  if (ec) return walkError("readdir", path, ec);
  // std::string compares as unsigned bytes, which is the order wanted.
  std::sort(children.begin(), children.end(),
            [](const Child& a, const Child& b) { return a.name < b.name; });
  for (auto& child : children) {
    WalkEntry entry{path == "." ? child.name : joinPath(path, child.name), child.name,
                    child.isDirectory, depth + 1};
    if (auto s = visit(entry); !s) return s;
    if (entry.IsDirectory) {
      if (auto s = walkDirectory(entry.Path, depth + 1, visit); !s) return s;
    }
  }
  return Ok{};
}

}  // namespace

Status walkTree(const std::string& root, const WalkVisitor& visit) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(toFsPath(root), ec);
  if (ec) return walkError("lstat", root, ec);
  WalkEntry entry{root, baseName(root), fs::is_directory(st), 0};
  if (auto s = visit(entry); !s) return s;
  if (!entry.IsDirectory) return Ok{};
  return walkDirectory(root, 0, visit);
}

}  // namespace quorvel::local
