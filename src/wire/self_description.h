// self_description.h
//
// What a client build says of itself in its own bytes: its platform, its
// version, the server address it was built for and the list keys it
// trusts. The build writes one block into every client program (a marker,
// a JSON object, a NUL byte); the client reads it at run time as the one
// source of its version and keys, and the publisher finds it in a client's
// file without running it, so what the publisher announces is what the
// client does. The marker is kept here in two halves, joined only where a
// block is written (at compile time, into a client), so that a program that
// merely looks for blocks, the publisher, never holds it whole and is never
// taken for a client. Pure functions; a SelfDescriptionScan is used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "wire/wire.h"

namespace quorvel::wire {

struct SelfDescription {
  std::string Platform;  // "windows-x64", "linux-x64"
  ClientVersion Version;
  std::string Server;  // "host:port" as the build fixed them
  // One-line form (common/signature.h). Empty: the client does not look at
  // signatures and never updates itself.
  std::vector<std::string> ListKeys;
  bool operator==(const SelfDescription&) const = default;
};

inline constexpr std::string_view kSelfDescriptionMarkerHead = "\x7fQUORVEL-CLIENT";
inline constexpr std::string_view kSelfDescriptionMarkerTail = "-SELF-DESCRIPTION\x7f";

// A block is far smaller than this (two keys: about 400 bytes); a marker
// followed by more without a NUL is no block.
inline constexpr std::size_t kMaxSelfDescriptionBytes = 16 * 1024;

// The block's fields as a build has them: `Keys` are one-line keys
// separated by single spaces ("" for none), `Host` as build_config.h has it.
struct SelfDescriptionFields {
  std::string_view Platform;
  std::string_view Version;
  std::string_view Host;
  int Port = 0;
  std::string_view Keys;
};

// Writes the block of `fields` (the marker, the JSON object, the closing
// NUL) into `out` when it is not null, and returns its length either way,
// so that a build can size an array with one call and fill it with another,
// both at compile time.
constexpr std::size_t writeSelfDescriptionBlock(const SelfDescriptionFields& fields, char* out) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::size_t n = 0;
  auto put = [&](char c) {
    if (out != nullptr) out[n] = c;
    ++n;
  };
  auto raw = [&](std::string_view text) {
    for (char c : text) put(c);
  };
  // JSON string content: quotes, backslashes and control bytes escaped,
  // everything else (UTF-8 included) as it is.
  auto escaped = [&](std::string_view text) {
    for (char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        put('\\');
        put(c);
      } else if (byte < 0x20) {
        raw("\\u00");
        put(kHex[byte >> 4]);
        put(kHex[byte & 0xf]);
      } else {
        put(c);
      }
    }
  };
  auto quoted = [&](std::string_view text) {
    put('"');
    escaped(text);
    put('"');
  };
  raw(kSelfDescriptionMarkerHead);
  raw(kSelfDescriptionMarkerTail);
  raw("{\"platform\":");
  quoted(fields.Platform);
  raw(",\"version\":");
  quoted(fields.Version);
  raw(",\"server\":\"");
  escaped(fields.Host);
  put(':');
  char digits[12] = {};
  int count = 0;
  for (int port = fields.Port; count == 0 || port > 0; port /= 10) digits[count++] = static_cast<char>('0' + port % 10);
  while (count > 0) put(digits[--count]);
  raw("\",\"keys\":[");
  bool first = true;
  std::string_view rest = fields.Keys;
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    const std::string_view key = rest.substr(0, space);
    if (!key.empty()) {
      if (!first) put(',');
      first = false;
      quoted(key);
    }
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  raw("]}");
  put('\0');
  return n;
}

// The marker, joined from its halves at run time.
std::string selfDescriptionMarker();

// The block of `fields` at run time, its closing NUL included (for tests
// and fixtures; a build writes its own at compile time).
std::string selfDescriptionBlock(const SelfDescriptionFields& fields);

// Reads a block from its marker up to (not including) its NUL. Strict: a
// missing or wrong member, a version that is not MAJOR.MINOR.PATCH or a key
// that is not a P-256 public key in the one-line form fails, naming it;
// members it does not know are passed over.
Result<SelfDescription> parseSelfDescription(std::string_view block);

// Finds the first block in bytes handed over in pieces, in order, such as a
// file read chunk by chunk: the marker may span pieces.
class SelfDescriptionScan {
 public:
  SelfDescriptionScan();
  void take(std::string_view piece);
  // The first block found whole (marker up to its NUL); nothing when no
  // marker was seen, or the one seen was not closed within
  // kMaxSelfDescriptionBytes or by the end.
  std::optional<std::string> block() const;
  // Whether a marker was seen at all (a block that is cut off or too long
  // included).
  bool sawMarker() const { return state_ != State::Looking; }

 private:
  enum class State { Looking, Reading, Found, Broken };
  std::string marker_;
  std::string carry_;  // the tail of what was looked through, shorter than the marker
  std::string block_;
  State state_ = State::Looking;
};

}  // namespace quorvel::wire
