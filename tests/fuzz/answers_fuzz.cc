// The player's answer lines: the first word is a piece of the line with no
// blank in it, the number at its start agrees with the standard library's
// reading of the same digits, and the UTF-8 decoder accepts only shortest
// forms of scalar values, which the UTF-16 converters carry over unchanged.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "app/dialogue.h"
#include "common/text.h"
#include "common/utf16.h"
#include "fuzz_check.h"

using namespace quorvel;

namespace {

void checkDecoder(std::string_view s) {
  while (!s.empty()) {
    char32_t cp = 0;
    std::size_t len = decodeUtf8(s, cp);
    if (len == 0) {
      s.remove_prefix(1);
      continue;
    }
    FUZZ_CHECK(len <= s.size());
    FUZZ_CHECK(cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF));
    // The shortest form only: no overlong encodings.
    FUZZ_CHECK(len == (cp < 0x80 ? 1u : cp < 0x800 ? 2u : cp < 0x10000 ? 3u : 4u));
    // And the same character to the UTF-16 converters.
    auto wide = utf8ToUtf16(s.substr(0, len));
    FUZZ_CHECK(wide && utf16ToUtf8(*wide) == s.substr(0, len));
    s.remove_prefix(len);
  }
}

void checkNumber(std::string_view word) {
  std::optional<std::int64_t> number = app::leadingNumber(word);
  // from_chars takes "-" but not "+"; otherwise it reads what the question does.
  std::string_view digits = word;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) digits = {};  // "+-5" holds no number
  }
  std::int64_t expected = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), expected);
  (void)end;
  if (digits.empty() || ec != std::errc{}) {
    FUZZ_CHECK(!number);
  } else {
    FUZZ_CHECK(number && *number == expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  checkDecoder(line);

  std::string word = app::firstWord(line);
  FUZZ_CHECK(line.find(word) != std::string_view::npos);
  // No blank inside the word: a well-formed blank at any position would have ended it.
  for (std::size_t i = 0; i < word.size(); ++i) {
    std::string_view rest = std::string_view(word).substr(i);
    char32_t cp = 0;
    std::size_t len = decodeUtf8(rest, cp);
    if (len == 0) continue;
    bool blank = cp == 0x09 || (cp >= 0x0B && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                 (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
                 cp == 0x3000;
    FUZZ_CHECK(!blank);
  }
  checkNumber(word);
  checkNumber(line);
  return 0;
}
