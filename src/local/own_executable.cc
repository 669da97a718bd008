// own_executable.cc
//
// What both platforms share of replacing the running client's file: the
// replacement's file beside it, and the sweep of leftovers.
#include "local/own_executable.h"

#include "common/path.h"
#include "local/temporary_files.h"

namespace quorvel::local {

std::string folderOf(const std::string& path) {
  const std::string parent = fromFsPath(toFsPath(path).parent_path());
  return parent.empty() ? "." : parent;
}

Result<Replacement> createReplacement(const std::string& executable) {
  const std::string folder = folderOf(executable);
  Replacement replacement;
  replacement.Path = joinPath(folder, temporaryName(baseName(executable)));
  auto file = createHeldFile(replacement.Path, 0600);
  if (!file) return fail("无法写入文件夹 " + folder + " - " + file.error().message);
  replacement.Handle = std::move(*file);
  if (auto copied = copyPermissions(replacement.Handle, executable); !copied) {
    (void)closeFile(replacement.Handle);
    (void)removePath(replacement.Path);
    return copied.error();
  }
  return replacement;
}

std::vector<std::string> removeReplacementLeftovers(const std::string& executable) {
  return removeLeftovers(folderOf(executable));
}

}  // namespace quorvel::local
