// The input as text for a URL and for a log line. Percent-encoded in either
// form it uses only unreserved characters, "%" and (the query form) "+", and
// decodes back, strictly; a strict decoding, where there is one, is also the
// lenient one. Escaped for the log by either rule it holds no control byte,
// quote or backslash of its own (the access log's no byte from 0x7F up, the
// event log's is UTF-8) and reads back to the text; cut to a limit, it keeps
// to it and is the start of the whole, escapes and characters unbroken.
// Escaped for the console, it holds no control character (C1 included) and
// is UTF-8, text without any is left as it is, and escaping it again
// changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/log_escape.h"
#include "common/percent.h"
#include "common/text.h"
#include "fuzz_check.h"
#include "reference_escapes.h"

using namespace quorvel;
using fuzz_reference::Escapes;
using fuzz_reference::isUnreserved;
using fuzz_reference::unescaped;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string segment = percentEncoded(text, PercentForm::PathSegment);
  for (char c : segment) FUZZ_CHECK(isUnreserved(c) || c == '%');
  FUZZ_CHECK(unescaped(segment, Escapes::PathSegment) == text);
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
    FUZZ_CHECK(unescaped(logged, Escapes::Log) == text);
    // Cut to a limit, it keeps to it and is the start of the whole, escapes
    // and characters unbroken.
    const std::string cut = logEscaped(text, rule, 40);
    FUZZ_CHECK(cut.size() <= 40);
    if (cut != logged) {
      FUZZ_CHECK(cut.ends_with("..."));
      const std::string kept = cut.substr(0, cut.size() - 3);
      FUZZ_CHECK(logged.starts_with(kept));
      FUZZ_CHECK(text.starts_with(unescaped(kept, Escapes::Log)));
      if (rule == LogEscape::KeepUtf8) FUZZ_CHECK(isUtf8(kept));
    }
  }
  const std::string shown = logEscaped(text, LogEscape::Console);
  FUZZ_CHECK(isUtf8(shown));
  bool controls = !isUtf8(text);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto c = static_cast<unsigned char>(shown[i]);
    FUZZ_CHECK(c >= 0x20 && c != 0x7f);
    if (c == 0xc2 && i + 1 < shown.size()) FUZZ_CHECK(static_cast<unsigned char>(shown[i + 1]) > 0x9f);
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f || (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f))
      controls = true;
  }
  if (!controls) FUZZ_CHECK(shown == text);
  FUZZ_CHECK(logEscaped(shown, LogEscape::Console) == shown);
  return 0;
}
