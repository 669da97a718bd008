// base64.h
//
// Base64 in the standard alphabet with padding (RFC 4648, section 4), as
// signatures and public keys travel in headers and build settings. Pure
// functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

std::string base64Encoded(std::string_view bytes);

// The bytes of `text`, or nothing when it is not base64 in its one canonical
// form: a multiple of four characters of the alphabet, "=" only as the
// padding at the end, and no stray bits in the last character. Nothing else
// (no line breaks, no spaces, no URL-safe alphabet) is taken.
std::optional<std::string> base64Decoded(std::string_view text);

}  // namespace quorvel
