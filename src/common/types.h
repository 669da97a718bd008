// types.h
//
// The plain records shared by every part of the program.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace quorvel {

// The settings record: the path of the one managed mods folder.
struct Config {
  std::string ModsFolder;
};

// One wanted file: its name inside the mods folder and its digest text.
struct Mod {
  std::string Name;
  std::string Hash;
};

// The server's list: files to have, in list order, and files to remove
// (name -> digest text of the version to remove).
struct ModList {
  std::vector<Mod> Mods;
  std::map<std::string, std::string> Delete;
};

}  // namespace quorvel
