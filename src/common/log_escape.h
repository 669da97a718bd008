// log_escape.h
//
// Text from outside (a request line, a header, a file name, a server's
// answer) as it may go into a log line or onto a console: the bytes that
// could end the line, close a quoted field, fool a reader or drive a
// terminal written as \xHH (upper-case hex). Three rules, for the three
// kinds of lines: the access log's, which nginx's readers expect in ASCII,
// and the event log's, which keeps names readable in UTF-8, both of which
// read back exactly; and the console's, for any text from the network that
// a player's console shows. Pure functions, safe from any thread.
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
  // UTF-8 are escaped, and the C1 control characters U+0080-U+009F (each of
  // their two bytes); other characters stay, and the text becomes UTF-8.
  KeepUtf8,
  // Only what a terminal would act on: control bytes, 0x7F, the C1 control
  // characters and the bytes that are not well-formed UTF-8 (a lone 0x9B is
  // an 8-bit CSI). Quotes and backslashes stay, so that a failure text with
  // a Windows path reads as it did; the result holds no control character,
  // and escaping it again changes nothing.
  Console,
};

// `text` with the bytes `rule` names escaped. With `limit`, at most that many
// bytes: a longer result ends in "..." after as much of it as fits, cut
// between escapes and characters, never inside one.
std::string logEscaped(std::string_view text, LogEscape rule, std::size_t limit = std::string_view::npos);

// The start of `text` as a message may quote it (a body a server sent in
// place of what was asked for): its first `characters` characters, a byte
// that is not part of a well-formed UTF-8 sequence counting as one, escaped
// by `rule`, and "..." after them when `text` goes on.
std::string logExcerpt(std::string_view text, LogEscape rule, std::size_t characters);

}  // namespace quorvel
