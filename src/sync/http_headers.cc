// http_headers.cc
//
// Reading raw header lines; see http_headers.h.
#include "sync/http_headers.h"

#include <string>

#include "common/text.h"
#include "wire/wire.h"

namespace quorvel::sync {
namespace {

bool startsWithIgnoringCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsIgnoringAsciiCase(s.substr(0, prefix.size()), prefix);
}

}  // namespace

void readHeaderLine(HeaderBlocks& blocks, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Only a block's first line is a status line: a header field may start
  // with "HTTP/" too.
  const bool statusLine = blocks.BlockStart && startsWithIgnoringCase(line, "HTTP/");
  blocks.BlockStart = line.empty();
  if (statusLine) {
    // A new response begins (after a redirect, or a 1xx interim one).
    blocks.Current = {};
    blocks.HeadersDone = false;
    blocks.HasLocation = false;
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      std::size_t sp2 = rest.find(' ');
      std::string_view code = rest.substr(0, sp2);
      // A status code has three digits, the first not 0; anything else is none.
      std::size_t digits = 0;
      while (digits < code.size() && code[digits] >= '0' && code[digits] <= '9') ++digits;
      if (digits == 3 && code[0] != '0')
        blocks.Current.Code = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      if (sp2 != std::string_view::npos) blocks.Current.Reason = std::string(rest.substr(sp2 + 1));
    }
  } else if (line.empty()) {
    blocks.HeadersDone = true;
  } else if (startsWithIgnoringCase(line, "location:")) {
    blocks.HasLocation = true;
  } else if (line.size() > wire::kSignatureHeader.size() && startsWithIgnoringCase(line, wire::kSignatureHeader) &&
             line[wire::kSignatureHeader.size()] == ':' && !blocks.Current.Signature) {
    blocks.Current.Signature = std::string(trimmedSpaces(line.substr(wire::kSignatureHeader.size() + 1)));
  }
}

bool finalHeadersDone(const HeaderBlocks& blocks) {
  const int code = blocks.Current.Code;
  const bool redirect = code >= 300 && code < 400 && blocks.HasLocation;
  return blocks.HeadersDone && code >= 200 && !redirect;
}

}  // namespace quorvel::sync
