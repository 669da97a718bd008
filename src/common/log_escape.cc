// log_escape.cc
//
// The text is written unit by unit (a byte kept, a character kept, or an
// escape), so that a cut can only fall between two units.
#include "common/log_escape.h"

#include <algorithm>

#include "common/text.h"

namespace quorvel {
namespace {

constexpr std::string_view kCut = "...";

}  // namespace

std::string logEscaped(std::string_view text, LogEscape rule, std::size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit));
  // Where the last whole unit ended that leaves room for kCut.
  const std::size_t room = limit > kCut.size() ? limit - kCut.size() : 0;
  std::size_t fits = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    bool escape = c < 0x20 || c == 0x7f || (rule != LogEscape::Console && (c == '"' || c == '\\'));
    if (c >= 0x80) {
      char32_t cp = 0;
      length = rule == LogEscape::AsciiOnly ? 0 : decodeUtf8(text.substr(i), cp);
      escape = length == 0 || cp <= 0x9f;  // not UTF-8, or a C1 control character
      length = std::max<std::size_t>(length, 1);
    }
    if (escape) {
      // A C1 character is written as the escapes of both its bytes.
      for (std::size_t k = 0; k < length; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        out += {'\\', 'x', kUpperHexDigits[b >> 4], kUpperHexDigits[b & 0xf]};
      }
    } else {
      out += text.substr(i, length);
    }
    i += length;
    if (out.size() <= room) fits = out.size();
    if (out.size() > limit) {
      out.resize(fits);
      out += kCut;
      return out;
    }
  }
  return out;
}

std::string logExcerpt(std::string_view text, LogEscape rule, std::size_t characters) {
  std::size_t end = 0;
  for (std::size_t counted = 0; end < text.size() && counted < characters; ++counted) {
    char32_t cp = 0;
    end += std::max<std::size_t>(decodeUtf8(text.substr(end), cp), 1);
  }
  std::string excerpt = logEscaped(text.substr(0, end), rule);
  if (end < text.size()) excerpt += kCut;
  return excerpt;
}

}  // namespace quorvel
