// path.h
//
// Path text helpers. Paths are UTF-8 text throughout the program and are
// joined with the platform's own separator.
#pragma once

#include <filesystem>
#include <string>

namespace quorvel {

// `dir`, the platform separator, then `name`.
std::string joinPath(const std::string& dir, const std::string& name);

std::filesystem::path toFsPath(const std::string& utf8);
std::string fromFsPath(const std::filesystem::path& path);

// The last component of a path as written ("mods/a.jar" -> "a.jar").
std::string baseName(const std::string& path);

}  // namespace quorvel
