// names.h
//
// The rule for names that may become a file directly inside a folder.
#pragma once

#include <string_view>

#include "common/result.h"

namespace quorvel {

// A plain file name is not empty, not "." or "..", and holds no forward
// slash, backslash, colon or NUL: it can only ever name an entry directly
// inside the folder it is joined to, on every platform.
bool isPlainFileName(std::string_view name);

// The same rule, with the failure text used when a name is refused.
Status checkPlainFileName(std::string_view name);

}  // namespace quorvel
