// http_client.h
//
// Plain HTTP GET, behind a seam with one backend file per platform. One client
// serves the whole process: get() may be called from many threads at once,
// and connections to the server are reused between requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvel::sync {

// The status line of the final response, after any redirects.
struct HttpStatus {
  int Code = 0;
  std::string Reason;  // e.g. "Not Found"; may be empty
  // The body's length as the response announced it (Content-Length), when
  // the body is handed over as sent; none when it was not announced or
  // comes content-coded (gzip), where the length is not that of the body.
  std::optional<std::uint64_t> Length;
  // The value of its wire::kSignatureHeader header (the first, when there
  // are several), without the spaces around it; none when it has none.
  std::optional<std::string> Signature;
};

struct HttpHandlers {
  // Called once, when the final response's headers have arrived. A failure
  // returned here abandons the transfer and becomes the outcome's Failure.
  std::function<Status(const HttpStatus&)> onResponse;
  // Called with each piece of the (content-decoded) body, in order. A failure
  // returned here abandons the transfer and becomes the outcome's Failure.
  std::function<Status(std::string_view chunk)> onBody;
};

struct HttpOutcome {
  // A final response's headers arrived. When false, Failure says why no
  // response was obtained (not resolved, refused, timed out, too many redirects).
  bool Responded = false;
  HttpStatus Status;
  // Set when the transfer did not complete: before a response, while the body
  // arrived (cut off, broken, undecodable), or by a handler.
  std::optional<Error> Failure;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends a GET for `url`. Follows at most nine redirects in a row, offers
  // gzip and decodes it, honours the environment's proxy settings, gives up
  // connecting after 30 s and abandons a transfer that receives nothing for
  // the client's stall limit; there is no overall time limit.
  virtual HttpOutcome get(const std::string& url, const HttpHandlers& handlers) = 0;
};

// A transfer (waiting for the response, or for more of its body) that
// receives no byte for this long is abandoned: a server or proxy that went
// silent without closing. A slow transfer that keeps moving runs on.
inline constexpr std::chrono::milliseconds kStallLimit = std::chrono::seconds(60);

// The cause in a stalled transfer's failure: "no data arrived for 60 s".
inline std::string stallText(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return "no data arrived for " + (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
}

// The process's client, from the platform's backend. Tests shorten the
// stall limit; the program always uses kStallLimit.
std::unique_ptr<HttpClient> createHttpClient(std::chrono::milliseconds stallLimit = kStallLimit);

}  // namespace quorvel::sync
