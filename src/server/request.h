// request.h
//
// How the publisher reads a request, kept apart from the sockets: which answer
// a request target asks for and which file name (and digest) it names, the
// part of a file a Range header asks for, whether gzip may be sent, whether
// an entity tag matches, and where a redirected download goes. Pure
// functions of their arguments, safe from any thread; the text they read
// comes from the network and may be anything.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvel::server {

enum class Target { List, Download, Files, Unknown };

struct Route {
  Target Kind = Target::Unknown;
  std::string Name;  // Download, Files: the file name asked for, decoded and plain
  std::string Hash;  // Files: the digest text named
};

// Reads a request target as it came on the request line, before any
// decoding. "/list" (with or without a query) is the list. "/download" is a
// download when its query holds "file" exactly once and that value, decoded
// as a form-encoded component ("+" a space, "%XX" a byte), is a plain file
// name. "/files/<digest>/<name>" (a query is ignored) names a file by its
// digest text, 64 lower-case hexadecimal digits, and by one path segment
// that, decoded ("%XX" a byte, "+" itself), is a plain file name. Anything
// else, a malformed escape included, is Unknown.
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

// The Cache-Control of the list, and of a redirect, which must not outlive
// the list it follows: "public, max-age=N", or "no-cache" for 0.
std::string listCacheControlFor(int maxAgeSeconds);

// The placeholders of a --redirect-base template.
inline constexpr std::string_view kDigestPlaceholder = "{sha256}";
inline constexpr std::string_view kNamePlaceholder = "{name}";

// Whether `base` is a template the publisher can fill: braces only as the
// two placeholders. The failure names what else it found.
Status checkRedirectBase(std::string_view base);

// True when the template names the digest, so that only a listed file,
// whose digest is known, can be redirected.
bool redirectNamesDigest(std::string_view base);

// Where a download of `name` (whose digest text is `hash`) is sent: the
// template with each placeholder replaced, the name percent-encoded as a
// path segment (a space %20, since a "+" in a path is a plus sign); a base without placeholders is followed by the
// escaped name.
std::string redirectLocation(std::string_view base, std::string_view name, std::string_view hash);

}  // namespace quorvel::server
