// http_support.cc
//
// The proxy settings and credential-free failure texts of the HTTP backends.
#include "sync/http_support.h"

#include <cstdlib>
#include <initializer_list>

#include "common/percent.h"
#include "common/text.h"

namespace quorvel::sync {
namespace {

// The first non-empty value among the names, in the order given.
std::string envAny(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

// Replaces every occurrence of `secret` in `text`.
void hide(std::string& text, const std::string& secret, const std::string& with) {
  if (secret.empty()) return;
  for (std::size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + with.size())) {
    text.replace(pos, secret.size(), with);
  }
}

}  // namespace

Address splitUserInfo(const std::string& url) {
  std::size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  std::size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start || at >= end) return {url, {}};
  return {url.substr(0, start) + url.substr(at + 1), url.substr(start, at - start)};
}

void ProxySettings::addSecretsOf(const std::string& address) {
  Address a = splitUserInfo(address);
  if (a.userInfo.empty()) return;
  // The longest forms first, so that what replaces them stays readable.
  secrets.emplace_back(address, a.withoutUserInfo);
  secrets.emplace_back(a.userInfo + "@", "");
  // Leniently, as a person may type a "%" that opens no escape.
  std::string decoded = lenientPercentDecoded(a.userInfo, PercentForm::PathSegment);
  if (decoded != a.userInfo) secrets.emplace_back(decoded + "@", "");
  std::size_t colon = a.userInfo.find(':');
  std::string user = a.userInfo.substr(0, colon);
  std::string password = colon == std::string::npos ? "" : a.userInfo.substr(colon + 1);
  for (const std::string& s : {password, lenientPercentDecoded(password, PercentForm::PathSegment), user,
                               lenientPercentDecoded(user, PercentForm::PathSegment)}) {
    if (!s.empty()) secrets.emplace_back(s, "***");
  }
}

std::string ProxySettings::scrubbed(std::string text) const {
  for (const auto& [secret, with] : secrets) hide(text, secret, with);
  return text;
}

ProxySettings proxyFromEnvironment() {
  ProxySettings p;
  // Both spellings, lower case first, whatever a backend's library would
  // read by itself (libcurl reads only the lower-case one for plain HTTP).
  p.proxy = envAny({"http_proxy", "HTTP_PROXY"});
  p.noProxy = envAny({"no_proxy", "NO_PROXY"});
  p.addSecretsOf(p.proxy);
  return p;
}

std::string statusText(int code, const std::string& reason) {
  std::string text = "HTTP " + std::to_string(code);
  if (!reason.empty()) text += " " + reason;
  return text;
}

std::string failureText(const ProxySettings& proxy, const std::string& url, const std::string& cause) {
  Address a = splitUserInfo(url);
  std::string text = "Get \"" + a.withoutUserInfo + "\": " + cause;
  ProxySettings urlSecrets;
  urlSecrets.addSecretsOf(url);
  return proxy.scrubbed(urlSecrets.scrubbed(text));
}

std::string resolveLocation(const std::string& base, const std::string& location) {
  std::string ref = location.substr(0, location.find('#'));
  std::string resolved;
  std::size_t schemeEnd = base.find("://");
  std::string scheme = base.substr(0, schemeEnd);
  std::size_t authorityEnd = base.find_first_of("/?#", schemeEnd + 3);
  std::string origin = base.substr(0, authorityEnd);
  auto hasScheme = [](const std::string& r) {
    std::size_t colon = r.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    for (std::size_t i = 0; i < colon; ++i) {
      char c = r[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
      if (!ok) return false;
    }
    return true;
  };
  if (hasScheme(ref)) {
    resolved = ref;
  } else if (ref.starts_with("//")) {
    resolved = scheme + ":" + ref;
  } else if (ref.starts_with("/")) {
    resolved = origin + ref;
  } else {
    std::string path = authorityEnd == std::string::npos ? "/" : base.substr(authorityEnd);
    path = path.substr(0, path.find_first_of("?#"));
    if (ref.empty()) {
      resolved = base.substr(0, base.find('#'));
    } else if (ref.starts_with("?")) {
      resolved = origin + path + ref;
    } else {
      resolved = origin + path.substr(0, path.rfind('/') + 1) + ref;
    }
  }
  std::string escaped;
  for (char c : resolved) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) {
      escaped += '%';
      escaped += kUpperHexDigits[u >> 4];
      escaped += kUpperHexDigits[u & 0xF];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

Result<ProxyAddress> parseProxyAddress(const std::string& address) {
  std::string rest = address;
  if (std::size_t sep = rest.find("://"); sep != std::string::npos) {
    std::string scheme = rest.substr(0, sep);
    if (!equalsIgnoringAsciiCase(scheme, "http")) {
      return fail("proxy scheme \"" + scheme + "\" is not supported (only http)");
    }
    rest = rest.substr(sep + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  ProxyAddress parsed;
  if (std::size_t at = rest.rfind('@'); at != std::string::npos) {
    std::string userInfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    std::size_t colon = userInfo.find(':');
    parsed.User = lenientPercentDecoded(userInfo.substr(0, colon), PercentForm::PathSegment);
    if (colon != std::string::npos) {
      parsed.Password = lenientPercentDecoded(userInfo.substr(colon + 1), PercentForm::PathSegment);
    }
  }
  std::string host = rest;
  std::string port;
  if (rest.starts_with("[")) {
    std::size_t close = rest.find(']');
    if (close == std::string::npos) return fail("proxy address has an unclosed \"[\"");
    host = rest.substr(0, close + 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return fail("proxy address has text after its host");
      port = rest.substr(close + 2);
    }
  } else if (std::size_t colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty() || host == "[]") return fail("proxy address has no host");
  for (char c : port) {
    if (c < '0' || c > '9') return fail("proxy port is not a number");
  }
  parsed.HostAndPort = host + ":" + (port.empty() ? "1080" : port);
  return parsed;
}

std::string bypassPatterns(const std::string& noProxy) {
  std::string out;
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    std::size_t end = noProxy.find(',', start);
    if (end == std::string::npos) end = noProxy.size();
    std::string name = noProxy.substr(start, end - start);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.erase(0, 1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    while (name.starts_with(".")) name.erase(0, 1);
    if (!name.empty()) {
      if (!out.empty()) out += ';';
      out += name + ";*." + name;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace quorvel::sync
