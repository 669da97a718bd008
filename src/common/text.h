// text.h
//
// Small text helpers: UTF-8 decoding and encoding, hexadecimal digits, and
// what the JSON readers share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

// Decodes one UTF-8 sequence at the start of `s` (not empty) into `cp`.
// Returns its length, or 0 when the bytes there are not well-formed UTF-8
// (overlong forms, surrogates and values past U+10FFFF included).
std::size_t decodeUtf8(std::string_view s, char32_t& cp);

// Appends `cp` (a Unicode scalar value) to `out` in UTF-8.
void appendUtf8(std::string& out, char32_t cp);

// True when all of `text` is well-formed UTF-8.
bool isUtf8(std::string_view text);

// `s` without the spaces and tabs at either end (HTTP's optional white space).
inline std::string_view trimmedSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The digits of upper-case hexadecimal, as escapes write a byte.
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// The value of one hexadecimal digit of either case; -1 for any other byte.
inline int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// JSON text has no byte-order mark, though the JSON library would skip one.
inline constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// Equal when only ASCII letter case differs; other bytes must match exactly.
inline bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The JSON library opens its messages with a tag such as
// "[json.exception.parse_error.101] "; the rest is what the user should read.
inline std::string withoutBracketTag(std::string message) {
  if (message.starts_with('[')) {
    if (auto close = message.find("] "); close != std::string::npos) message.erase(0, close + 2);
  }
  return message;
}

}  // namespace quorvel
