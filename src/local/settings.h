// settings.h
//
// The settings record and its file, which remember the one managed mods
// folder, and the search for candidate folders on a first run. Main thread
// only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvel::local {

// The settings record: the path of the one managed mods folder.
struct Config {
  std::string ModsFolder;
};

// In the working directory.
inline constexpr const char* kSettingsFileName = "Quorvel配置文件.json";

// The file's written form: {"mods_folder":"<path>"} with no whitespace and no
// line end; "<", ">", "&", U+2028 and U+2029 escaped as \u003c \u003e \u0026
// \u2028 \u2029. Fails when the path is not valid UTF-8.
Result<std::string> configBytes(const Config& config);

// A JSON object or null. The member "mods_folder" is matched without regard
// to ASCII letter case and must be a string or null; other members are
// ignored. Fails on text that is not one JSON value, on a value of another
// type, and on a leading UTF-8 byte-order mark.
Result<Config> parseConfig(std::string_view bytes);

Result<std::string> readSettingsFile(const std::string& path);

// Creates or replaces the file whole, permission bits 0644 (less the umask).
Status writeSettingsFile(const std::string& path, std::string_view bytes);

// Every directory named exactly "mods" at or below `root`, in walk order
// (links neither listed nor entered); below "." the paths carry no leading
// "./". The first failure of the walk is returned instead of a list.
Result<std::vector<std::string>> findModsFolders(const std::string& root);

}  // namespace quorvel::local
