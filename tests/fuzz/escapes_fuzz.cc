// The input as text for a URL and for a log line. Percent-encoded in either
// form it uses only unreserved characters, "%" and (the query form) "+", and
// decodes back, strictly; a strict decoding, where there is one, is also the
// lenient one. Escaped for the log by either rule it holds no control byte,
// quote or backslash of its own (the access log's no byte from 0x7F up, the
// event log's is UTF-8) and reads back to the text; cut to a limit, it keeps
// to it and is the start of the whole, escapes and characters unbroken.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/log_escape.h"
#include "common/percent.h"
#include "common/text.h"
#include "fuzz_check.h"

using namespace quorvel;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool isUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Percent-decoding of a path segment ("+" stays a plus sign).
std::string segmentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    FUZZ_CHECK(i + 2 < s.size());
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    FUZZ_CHECK(hi >= 0 && lo >= 0);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Reads the log's form back: \xNN is the byte, anything else itself.
std::string printableDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    FUZZ_CHECK(i + 3 < s.size() && s[i + 1] == 'x');
    int hi = hexValue(s[i + 2]);
    int lo = hexValue(s[i + 3]);
    FUZZ_CHECK(hi >= 0 && lo >= 0);
    out += static_cast<char>(hi * 16 + lo);
    i += 3;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string segment = percentEncoded(text, PercentForm::PathSegment);
  for (char c : segment) FUZZ_CHECK(isUnreserved(c) || c == '%');
  FUZZ_CHECK(segmentDecoded(segment) == text);
  FUZZ_CHECK(strictPercentDecoded(segment, PercentForm::PathSegment) == text);
  const std::string query = percentEncoded(text, PercentForm::Query);
  for (char c : query) FUZZ_CHECK(isUnreserved(c) || c == '%' || c == '+');
  FUZZ_CHECK(strictPercentDecoded(query, PercentForm::Query) == text);

  // The input as an escaped text itself.
  for (PercentForm form : {PercentForm::Query, PercentForm::PathSegment}) {
    const auto strict = strictPercentDecoded(text, form);
    const std::string lenient = lenientPercentDecoded(text, form);
    if (strict) FUZZ_CHECK(*strict == lenient);
    if (text.find('%') == std::string_view::npos) FUZZ_CHECK(strict.has_value());
  }

  for (LogEscape rule : {LogEscape::AsciiOnly, LogEscape::KeepUtf8}) {
    const std::string logged = logEscaped(text, rule);
    for (unsigned char c : logged) {
      FUZZ_CHECK(c >= 0x20 && c != 0x7f && c != '"');
      if (rule == LogEscape::AsciiOnly) FUZZ_CHECK(c < 0x7f);
    }
    if (rule == LogEscape::KeepUtf8) FUZZ_CHECK(isUtf8(logged));
    FUZZ_CHECK(printableDecoded(logged) == text);
    // Cut to a limit, it keeps to it and is the start of the whole, escapes
    // and characters unbroken.
    const std::string cut = logEscaped(text, rule, 40);
    FUZZ_CHECK(cut.size() <= 40);
    if (cut != logged) {
      FUZZ_CHECK(cut.ends_with("..."));
      const std::string kept = cut.substr(0, cut.size() - 3);
      FUZZ_CHECK(logged.starts_with(kept));
      FUZZ_CHECK(text.starts_with(printableDecoded(kept)));
      if (rule == LogEscape::KeepUtf8) FUZZ_CHECK(isUtf8(kept));
    }
  }
  return 0;
}
