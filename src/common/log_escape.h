// log_escape.h
//
// Text from outside (a request line, a header, a file name) as it may go
// into a log line: the bytes that could end the line, close a quoted field
// or fool a reader written as \xHH (upper-case hex), so that the text reads
// back exactly. Two rules, for the two kinds of lines: the access log's,
// which nginx's readers expect in ASCII, and the event log's, which keeps
// names readable in UTF-8. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

enum class LogEscape {
  // nginx's rule for its access log: control bytes, '"', '\' and every byte
  // from 0x7F up are escaped; the text becomes printable ASCII.
  AsciiOnly,
  // Control bytes, 0x7F, '"', '\' and the bytes that are not well-formed
  // UTF-8 are escaped; other characters stay, and the text becomes UTF-8.
  KeepUtf8,
};

// `text` with the bytes `rule` names escaped. With `limit`, at most that many
// bytes: a longer result ends in "..." after as much of it as fits, cut
// between escapes and characters, never inside one.
std::string logEscaped(std::string_view text, LogEscape rule, std::size_t limit = std::string_view::npos);

}  // namespace quorvel
