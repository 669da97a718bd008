// request.h
//
// How the publisher reads a request, kept apart from the sockets: which answer
// a request target asks for and which file name it names, the part of a file
// a Range header asks for, whether gzip may be sent, and whether an entity
// tag matches. Pure functions of their arguments, safe from any thread; the
// text they read comes from the network and may be anything.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::server {

enum class Target { List, Download, Unknown };

struct Route {
  Target Kind = Target::Unknown;
  std::string Name;  // Download: the file name asked for, decoded and plain
};

// Reads a request target as it came on the request line, before any
// decoding. "/list" (with or without a query) is the list. "/download" is a
// download when its query holds "file" exactly once and that value, decoded
// as a form-encoded component ("+" a space, "%XX" a byte), is a plain file
// name. Anything else, a malformed escape included, is Unknown.
Route routeTarget(std::string_view target);

struct ByteRange {
  enum Kind { Whole, Part, Unsatisfiable };
  Kind Answer = Whole;
  std::uint64_t First = 0;  // Part: the first and the last byte sent
  std::uint64_t Last = 0;
};

// The answer to a Range header for a file of `size` bytes: one satisfiable
// range of bytes ("bytes=0-99", "bytes=100-", "bytes=-100") is a Part, its
// end clipped to the file; one that starts past the end, or asks for the last
// 0 bytes, is Unsatisfiable. A header that is malformed, names another unit
// or asks for several ranges is ignored: the whole file is sent.
ByteRange parseRange(std::string_view header, std::uint64_t size);

// True when an Accept-Encoding header accepts gzip: "gzip" (or "x-gzip", or
// failing both "*") listed with a quality above zero.
bool acceptsGzip(std::string_view acceptEncoding);

// If-None-Match: true for "*" or when one tag of the list equals `tag` by
// weak comparison (a "W/" prefix ignored on either side).
bool noneMatchHits(std::string_view ifNoneMatch, std::string_view tag);

// If-Range with an entity tag: true only when it is exactly `tag`, a strong
// tag; a date or a weak tag never matches, so the whole file is sent.
bool ifRangeHolds(std::string_view ifRange, std::string_view tag);

// The name as one segment of a URL path, for a static host: the query form's
// escaping, except that a space is %20 (a "+" in a path is a plus sign).
std::string escapedPathSegment(std::string_view name);

}  // namespace quorvel::server
