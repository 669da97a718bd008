// utf16.h
//
// UTF-8 <-> UTF-16 conversions for the Windows backends, which speak UTF-16
// to the system while everything above them speaks UTF-8. Plain text code,
// built on every platform so that it is tested everywhere. The stream
// converters keep state between calls: one value per stream, used by one
// thread at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// Exact conversions, for paths and other names the system must find again:
// empty when `utf8` is not well-formed UTF-8.
std::optional<std::u16string> utf8ToUtf16(std::string_view utf8);
// An unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view utf16);

// UTF-8 in pieces, as a stream of writes delivers it: a character split
// between two pieces comes out whole with the second; bytes that can never
// be part of a character come out as U+FFFD.
class Utf8ToUtf16Stream {
 public:
  std::u16string feed(std::string_view bytes);
  // Bytes held back, waiting for the rest of their character.
  bool holdsPartial() const { return !pending_.empty(); }

 private:
  std::string pending_;
};

// UTF-16 in pieces, as a stream of console reads delivers it: a surrogate
// pair split between two reads comes out whole with the second; an unpaired
// surrogate comes out as U+FFFD.
class Utf16ToUtf8Stream {
 public:
  std::string feed(std::u16string_view units);

 private:
  char16_t pendingHigh_ = 0;
};

}  // namespace quorvel
