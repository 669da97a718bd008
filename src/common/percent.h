// percent.h
//
// Percent coding of the parts of a URL, in the two forms the programs use:
// a form-encoded query component, where a space is "+", and a path segment,
// where "+" is a plus sign. Decoding comes strict, for what a request names
// (a malformed escape makes the whole text nothing), or lenient, for what a
// person typed into an address (what is not an escape stays as it is). Pure
// functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

enum class PercentForm {
  Query,        // a form-encoded query component: a space is "+", a plus sign %2B
  PathSegment,  // one segment of a path: a space is %20, "+" is a plus sign
};

// `text` with A-Z a-z 0-9 - _ . ~ kept and every other byte written as %XX
// in upper-case hex, but a space, which the query form writes as "+".
std::string percentEncoded(std::string_view text, PercentForm form);

// `text` with each %XX (hex digits of either case) as its byte and, in the
// query form, each "+" as a space; nothing when a "%" is not followed by two
// hex digits.
std::optional<std::string> strictPercentDecoded(std::string_view text, PercentForm form);

// The same, except that a "%" not followed by two hex digits is kept as it is.
std::string lenientPercentDecoded(std::string_view text, PercentForm form);

}  // namespace quorvel
