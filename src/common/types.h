// types.h
//
// The plain records shared by every part of the program.
#pragma once

#include <string>

namespace quorvel {

// The settings record: the path of the one managed mods folder.
struct Config {
  std::string ModsFolder;
};

}  // namespace quorvel
