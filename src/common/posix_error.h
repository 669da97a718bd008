// posix_error.h
//
// The failure text of a POSIX call, for the POSIX backends only:
// "open mods/a.jar: No such file or directory".
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvel {

// `op` and `path` as given, then the platform's wording of `err` (an errno).
Error posixError(std::string_view op, const std::string& path, int err);

}  // namespace quorvel
