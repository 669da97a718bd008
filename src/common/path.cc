// path.cc
//
// Path text to and from std::filesystem's paths by way of u8string, so that
// no platform reads the UTF-8 in a code page of its own.
#include "common/path.h"

namespace quorvel {

std::string joinPath(const std::string& dir, const std::string& name) {
  std::string joined = dir;
  joined += static_cast<char>(std::filesystem::path::preferred_separator);
  joined += name;
  return joined;
}

std::filesystem::path toFsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string fromFsPath(const std::filesystem::path& path) {
  std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

std::string baseName(const std::string& path) { return fromFsPath(toFsPath(path).filename()); }

}  // namespace quorvel
