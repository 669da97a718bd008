// mod_list.h
//
// The wire form of the server's list and of the download request.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "common/types.h"

namespace quorvel::sync {

// `name` as a form-encoded query component: A-Z a-z 0-9 - _ . ~ kept, space
// as "+", every other byte as %XX with upper-case hex.
std::string escapedModName(std::string_view name);

// The path and query of the download request for `name`, e.g.
// "/download?file=My+Mod.jar".
std::string downloadPath(std::string_view name);

// Parses the list document. Member names match without regard to case (the
// last match wins), unknown members are ignored, null or missing members
// leave fields empty; a wrong type or trailing text fails the whole document.
Result<ModList> parseModList(std::string_view body);

// The list document as compact JSON, as a server sends it.
std::string modListJson(const ModList& list);

}  // namespace quorvel::sync
