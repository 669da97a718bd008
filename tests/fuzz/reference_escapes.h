// reference_escapes.h
//
// The plainest reading of the escapes the programs write, for the fuzz
// targets that check what an escaped text holds and that it reads back to
// itself. Written
// apart from the decoders under test (and their hex digit reader), so that a
// fault would have to be made twice, alike, to go unseen. Pure functions,
// safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "fuzz_check.h"

namespace fuzz_reference {

// Where the escapes stand: a query component ("%XX" is a byte, "+" a space),
// a path segment ("%XX"), a log line ("\xXX").
enum class Escapes { Query, PathSegment, Log };

// What percent coding keeps as it is (URLs' unreserved characters).
inline bool isUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// `s` with every escape of its form read back as the byte it names, and
// every other byte as itself. An escape cut short, or whose two digits are
// not hex, fails the property: the writer never leaves one.
inline std::string unescaped(std::string_view s, Escapes form) {
  const std::string_view lead = form == Escapes::Log ? "\\x" : "%";
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (form == Escapes::Query && s[i] == '+') {
      out += ' ';
      continue;
    }
    if (s[i] != lead[0]) {
      out += s[i];
      continue;
    }
    FUZZ_CHECK(s.substr(i, lead.size()) == lead && i + lead.size() + 1 < s.size());
    int hi = hexValue(s[i + lead.size()]);
    int lo = hexValue(s[i + lead.size() + 1]);
    FUZZ_CHECK(hi >= 0 && lo >= 0);
    out += static_cast<char>(hi * 16 + lo);
    i += lead.size() + 1;
  }
  return out;
}

}  // namespace fuzz_reference
