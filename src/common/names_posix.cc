// names_posix.cc
//
// POSIX systems keep every name the shared rule lets through as it is.
#include "common/names.h"

namespace quorvel {

std::optional<std::string> platformNameProblem(std::string_view) { return std::nullopt; }

}  // namespace quorvel
