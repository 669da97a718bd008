// percent.cc
//
// Both forms and both strictnesses share one encoder and one decoder.
#include "common/percent.h"

#include "common/text.h"

namespace quorvel {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::optional<std::string> decoded(std::string_view text, PercentForm form, bool strict) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && form == PercentForm::Query) {
      out += ' ';
      continue;
    }
    const int high = c == '%' && i + 2 < text.size() ? hexDigitValue(text[i + 1]) : -1;
    const int low = high >= 0 ? hexDigitValue(text[i + 2]) : -1;
    if (low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (c == '%' && strict) {
      return std::nullopt;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string percentEncoded(std::string_view text, PercentForm form) {
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && form == PercentForm::Query) {
      out += '+';
    } else {
      out += '%';
      out += kUpperHexDigits[c >> 4];
      out += kUpperHexDigits[c & 0xf];
    }
  }
  return out;
}

std::optional<std::string> strictPercentDecoded(std::string_view text, PercentForm form) {
  return decoded(text, form, true);
}

std::string lenientPercentDecoded(std::string_view text, PercentForm form) { return *decoded(text, form, false); }

}  // namespace quorvel
