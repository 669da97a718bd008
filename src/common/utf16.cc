// utf16.cc
//
// The conversions on top of the shared UTF-8 decoder.
#include "common/utf16.h"

#include "common/text.h"

namespace quorvel {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void appendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

bool isHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// True when `tail` (shorter than a whole character) could still become one:
// a lead byte followed only by continuation bytes that fit it.
bool couldComplete(std::string_view tail) {
  auto b0 = static_cast<unsigned char>(tail[0]);
  std::size_t len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || tail.size() >= len) return false;
  for (std::size_t i = 1; i < tail.size(); ++i) {
    if ((static_cast<unsigned char>(tail[i]) & 0xC0) != 0x80) return false;
  }
  // Overlong, surrogate and out-of-range forms that the second byte already
  // gives away can never complete.
  if (tail.size() >= 2) {
    auto b1 = static_cast<unsigned char>(tail[1]);
    if (b0 == 0xC0 || b0 == 0xC1 || b0 > 0xF4) return false;
    if (b0 == 0xE0 && b1 < 0xA0) return false;
    if (b0 == 0xED && b1 > 0x9F) return false;
    if (b0 == 0xF0 && b1 < 0x90) return false;
    if (b0 == 0xF4 && b1 > 0x8F) return false;
  } else if (b0 == 0xC0 || b0 == 0xC1 || b0 > 0xF4) {
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::u16string> utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    char32_t cp = 0;
    std::size_t len = decodeUtf8(utf8, cp);
    if (len == 0) return std::nullopt;
    appendUtf16(out, cp);
    utf8.remove_prefix(len);
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view utf16) {
  Utf16ToUtf8Stream stream;
  std::string out = stream.feed(utf16);
  // A high surrogate left at the very end has no partner to wait for.
  if (!utf16.empty() && isHigh(utf16.back())) appendUtf8(out, kReplacement);
  return out;
}

std::u16string Utf8ToUtf16Stream::feed(std::string_view bytes) {
  std::string joined;
  if (!pending_.empty()) {
    joined = std::move(pending_);
    pending_.clear();
    joined.append(bytes);
    bytes = joined;
  }
  std::u16string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    char32_t cp = 0;
    std::size_t len = decodeUtf8(bytes, cp);
    if (len != 0) {
      appendUtf16(out, cp);
      bytes.remove_prefix(len);
    } else if (couldComplete(bytes)) {
      pending_.assign(bytes);
      break;
    } else {
      appendUtf16(out, kReplacement);
      bytes.remove_prefix(1);
    }
  }
  return out;
}

std::string Utf16ToUtf8Stream::feed(std::u16string_view units) {
  std::string out;
  out.reserve(units.size() * 3);
  for (char16_t u : units) {
    if (pendingHigh_ != 0) {
      char16_t high = pendingHigh_;
      pendingHigh_ = 0;
      if (isLow(u)) {
        appendUtf8(out, 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (u - 0xDC00));
        continue;
      }
      appendUtf8(out, kReplacement);
    }
    if (isHigh(u)) {
      pendingHigh_ = u;
    } else if (isLow(u)) {
      appendUtf8(out, kReplacement);
    } else {
      appendUtf8(out, u);
    }
  }
  return out;
}

}  // namespace quorvel
