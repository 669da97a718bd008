// The publisher's readers of a request: the request target, the Range,
// Accept-Encoding, If-None-Match and If-Range headers, and the redirect
// templates. A download or by-digest route always names a plain file (and a
// digest text), and the client's own query for a plain name, like a redirect
// by digest, routes back to that name; a part of a file lies inside it, and
// the range step's 206 says in Content-Range the very part it sends. (The
// escaping of names for a redirect and for the log: escapes_fuzz.cc.)
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/names.h"
#include "common/sha256.h"
#include "fuzz_check.h"
#include "server/answer.h"
#include "server/request.h"
#include "wire/mod_list.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // The input as a request target.
  const server::Route route = server::routeTarget(text);
  if (route.Kind == server::Target::Download || route.Kind == server::Target::Files) {
    FUZZ_CHECK(isPlainFileName(route.Name));
  } else {
    FUZZ_CHECK(route.Name.empty());
  }
  FUZZ_CHECK(route.Kind == server::Target::Files ? isDigestText(route.Hash) : route.Hash.empty());

  // The input as a name the client asks for, and is then redirected to by
  // its digest.
  if (isPlainFileName(text)) {
    const server::Route asked = server::routeTarget(wire::downloadTarget(text));
    FUZZ_CHECK(asked.Kind == server::Target::Download);
    FUZZ_CHECK(asked.Name == text);
    const std::string hash(64, 'e');
    const server::Route byDigest = server::routeTarget(server::redirectLocation("/files/{sha256}/{name}", text, hash));
    FUZZ_CHECK(byDigest.Kind == server::Target::Files);
    FUZZ_CHECK(byDigest.Name == text && byDigest.Hash == hash);
  }

  // The input as a redirect template: one the options take is filled
  // without a brace left over.
  if (server::checkRedirectBase(text).ok()) {
    const std::string location = server::redirectLocation(text, "a b.jar", std::string(64, '0'));
    FUZZ_CHECK(location.find_first_of("{}") == std::string::npos);
  }

  // The input as a Range header, for a file size taken from its first bytes.
  std::uint64_t fileSize = size;
  if (size >= sizeof fileSize) std::memcpy(&fileSize, data, sizeof fileSize);
  for (std::uint64_t candidate : {fileSize, std::uint64_t{0}, std::uint64_t{1}}) {
    const server::ByteRange range = server::parseRange(text, candidate);
    if (range.Answer == server::ByteRange::Part) {
      FUZZ_CHECK(range.First <= range.Last);
      FUZZ_CHECK(range.Last < candidate);
    }
    // The unit's name is read without regard to case.
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower.find("bytes") == std::string::npos) FUZZ_CHECK(range.Answer == server::ByteRange::Whole);

    // The same header through the range step, on a file answer of that
    // size: a 206 sends what its Content-Range names, a 416 nothing.
    server::Answer answer;
    answer.Content.Is = server::Body::File;
    answer.Content.Part.Size = candidate;
    answer.Content.Part.Length = candidate;
    answer.TakesRanges = true;
    server::rangeStep(server::Asked{"GET", "/", {}, {}, text, {}}, answer);
    const std::string total = "/" + std::to_string(candidate);
    if (range.Answer == server::ByteRange::Whole) {
      FUZZ_CHECK(answer.Status == 200 && answer.Headers.empty() && answer.Content.length() == candidate);
    } else if (answer.Status == 206) {
      const server::FileBody& part = answer.Content.Part;
      FUZZ_CHECK(part.Length >= 1 && part.Offset <= candidate && part.Length <= candidate - part.Offset);
      FUZZ_CHECK(answer.Headers.size() == 1 && answer.Headers[0].Name == "Content-Range");
      FUZZ_CHECK(answer.Headers[0].Value ==
                 "bytes " + std::to_string(part.Offset) + "-" + std::to_string(part.Offset + part.Length - 1) + total);
    } else {
      FUZZ_CHECK(answer.Status == 416 && answer.Content.Is == server::Body::Bytes && answer.Content.length() == 0);
      FUZZ_CHECK(answer.Headers.size() == 1 && answer.Headers[0].Value == "bytes *" + total);
    }
  }

  // The input as the other headers: any text is read without fault, and a
  // well-formed tag matches itself (weakly, and strongly for If-Range).
  (void)server::acceptsGzip(text);
  (void)server::noneMatchHits(text, "\"abc\"");
  (void)server::ifRangeHolds(text, "\"abc\"");
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"' &&
      text.substr(1, text.size() - 2).find('"') == std::string_view::npos) {
    FUZZ_CHECK(server::ifRangeHolds(text, text));
    FUZZ_CHECK(server::noneMatchHits("*", text));
    FUZZ_CHECK(server::ifRangeHolds("W/" + std::string(text), text) == false);
    // A comma inside a tag splits the list; such tags are never ours.
    if (text.find(',') == std::string_view::npos) {
      FUZZ_CHECK(server::noneMatchHits(text, text));
      FUZZ_CHECK(server::noneMatchHits("\"x\", W/" + std::string(text), text));
    }
  }

  return 0;
}
