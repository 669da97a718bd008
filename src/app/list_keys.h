// list_keys.h
//
// The public keys the server's list must be signed with, fixed when the
// program is built (the CMake cache variable QUORVEL_LIST_KEYS, checked when
// the build is configured). list_keys.cc is compiled into each program with
// its own keys, so that test programs can carry keys of their own.
#pragma once

#include <string>
#include <vector>

namespace quorvel::app {

// The keys in their one-line form; empty in a build without keys, which
// does not look at signatures.
std::vector<std::string> builtInListKeys();

}  // namespace quorvel::app
