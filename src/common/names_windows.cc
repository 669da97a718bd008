// names_windows.cc
//
// On Windows some names open a device or silently lose their last character:
// a mod must never be written to either.
#include "common/names.h"

namespace quorvel {

std::optional<std::string> platformNameProblem(std::string_view name) { return windowsNameProblem(name); }

}  // namespace quorvel
