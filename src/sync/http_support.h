// http_support.h
//
// What every HTTP backend shares: the proxy named by the environment, and
// failure texts that never show a user name or password. Plain text code;
// a ProxySettings value is read-only once made and may be used from any
// thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace quorvel::sync {

// An address split around its user information ("user:password@").
struct Address {
  std::string withoutUserInfo;
  std::string userInfo;  // without the "@"; empty when there is none
};

Address splitUserInfo(const std::string& url);

// The proxy chosen from the environment, and what must never be shown of it.
struct ProxySettings {
  std::string proxy;                                         // "" means no proxy
  std::string noProxy;                                       // as given: host names separated by commas, or "*"
  std::vector<std::pair<std::string, std::string>> secrets;  // text -> replacement

  // Remembers the user information of `address` as secrets.
  void addSecretsOf(const std::string& address);
  // `text` with every secret replaced.
  std::string scrubbed(std::string text) const;
};

// http_proxy, else HTTP_PROXY; no_proxy, else NO_PROXY (empty values passed
// over), read once when a client is made.
ProxySettings proxyFromEnvironment();

// A response's status as failures name it: "HTTP 503 Service Unavailable",
// or "HTTP 503" when the response gave no reason.
std::string statusText(int code, const std::string& reason);

// `Get "<url>": <cause>`, with any user name or password of the URL or the
// proxy taken out.
std::string failureText(const ProxySettings& proxy, const std::string& url, const std::string& cause);

// For backends that follow redirects themselves and hand a proxy to their
// system by parts.

// The absolute address a redirect's Location names, taken against `base`
// (an absolute http or https address); the fragment is dropped, and bytes
// that cannot stand in an address (controls, space, non-ASCII) are
// percent-escaped, as libcurl does when it follows a redirect.
std::string resolveLocation(const std::string& base, const std::string& location);

// A proxy address such as "http://user:pw@proxy:3128" by parts. The scheme
// may be left out; without a port, 1080 is taken, as libcurl does.
struct ProxyAddress {
  std::string HostAndPort;  // "proxy:3128", "[::1]:3128"
  std::string User;         // percent-decoded, leniently (common/percent.h)
  std::string Password;     // percent-decoded, leniently
};

// Fails (with a text naming no credentials) on a scheme other than http
// and on an address without a host.
Result<ProxyAddress> parseProxyAddress(const std::string& address);

// no_proxy ("a.example, .b.example") as a list of host patterns separated
// by ";", each name matched itself and below it ("a.example;*.a.example").
// Empty when nothing is to be bypassed; no_proxy "*" means every host and
// is for the caller to handle.
std::string bypassPatterns(const std::string& noProxy);

}  // namespace quorvel::sync
