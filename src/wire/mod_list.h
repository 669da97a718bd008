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

// The path of a file by its digest: "/files/<digest>/<name>", the name as a
// percent-encoded path segment (a space %20).
std::string filesTarget(std::string_view hash, std::string_view name);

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
// A mod's "size" must be a whole number of 0 or more in JSON's integer form
// (no fraction or exponent) that fits in 64 bits.
// "clients" is read strictly, for every platform it names: each entry needs
// a version (MAJOR.MINOR.PATCH), a digest text, a size (a whole number) and
// a plain file name, and anything else in those fails the whole document;
// a null entry is none. With `validity`, the validity members are also taken
// in there.
Result<ModList> parseModList(std::string_view body, ValidityMembers* validity = nullptr);

// The list document as compact JSON, as a server sends it: each mod's
// "size" after its name and digest, when it has one; "clients" only when it
// announces any.
std::string modListJson(const ModList& list);

// The same with the validity members first, as a signing server sends it:
// `issued` and `expires` are their times as text.
std::string modListJson(const ModList& list, std::string_view issued, std::string_view expires);

}  // namespace quorvel::wire
