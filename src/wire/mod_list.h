// mod_list.h
//
// The wire form of the server's list and of the download request. Pure
// functions of their arguments, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "wire/wire.h"

namespace quorvel::wire {

// The path and query of the download request for `name`, the name as a
// form-encoded query component (common/percent.h), e.g.
// "/download?file=My+Mod.jar".
std::string downloadTarget(std::string_view name);

// The members of a signed list that bound its validity, beside "mods" and
// "delete" at the top level; their value is a time (wire/signed_list.h).
inline constexpr std::string_view kIssuedMember = "issued";
inline constexpr std::string_view kExpiresMember = "expires";

// One of those members as the document held it (the last of its name in any
// letter case). They never make a document fail to parse: a build without
// keys ignores them like any other member.
struct ValidityMember {
  enum State { Missing, NotText, Text };
  State Is = Missing;  // Missing also for null
  std::string Value;   // Text: the string; NotText: its kind ("a number")
};

struct ValidityMembers {
  ValidityMember Issued;
  ValidityMember Expires;
};

// Parses the list document. Member names match without regard to case (the
// last match wins), unknown members are ignored, null or missing members
// leave fields empty; a wrong type or trailing text fails the whole document.
// With `validity`, the validity members are also taken in there.
Result<ModList> parseModList(std::string_view body, ValidityMembers* validity = nullptr);

// The list document as compact JSON, as a server sends it.
std::string modListJson(const ModList& list);

// The same with the validity members first, as a signing server sends it:
// `issued` and `expires` are their times as text.
std::string modListJson(const ModList& list, std::string_view issued, std::string_view expires);

}  // namespace quorvel::wire
