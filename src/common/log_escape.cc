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
    bool escape = c < 0x20 || c == 0x7f || c == '"' || c == '\\';
    if (c >= 0x80) {
      char32_t cp = 0;
      length = rule == LogEscape::KeepUtf8 ? decodeUtf8(text.substr(i), cp) : 0;
      escape = length == 0;
      length = std::max<std::size_t>(length, 1);
    }
    if (escape) {
      out += {'\\', 'x', kUpperHexDigits[c >> 4], kUpperHexDigits[c & 0xf]};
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

}  // namespace quorvel
