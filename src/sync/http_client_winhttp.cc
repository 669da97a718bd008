// http_client_winhttp.cc
//
// The HTTP backend on WinHTTP. One session serves the whole client and so
// the whole process; WinHTTP keeps its connections and reuses them for later
// requests to the same server, from any thread. Each get() makes its own
// connection and request handles, so concurrent calls share only the
// session, which WinHTTP allows.
//
// The request is made to look exactly like the Linux build's: the same
// request line and escaping (WinHTTP is told not to escape anything again),
// only Accept and Accept-Encoding besides Host, no user agent, no cookies.
// Redirects are followed here rather than by WinHTTP, so that the count and
// the failure at the tenth are the same; gzip is decoded here
// (common/gzip.h), because WinHTTP's own decompression is missing on older
// systems and under Wine.
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/gzip.h"
#include "common/text.h"
#include "common/utf16.h"
#include "common/windows_error.h"
#include "sync/http_client.h"
#include "sync/http_support.h"
#include "wire/wire.h"

namespace quorvel::sync {
namespace {

constexpr int kMaxRedirects = 9;
constexpr int kConnectTimeoutMs = 30'000;
using Clock = std::chrono::steady_clock;
constexpr DWORD kReceiveBufferSize = 256 * 1024;

std::wstring wide(const std::string& utf8) {
  std::optional<std::u16string> converted = utf8ToUtf16(utf8);
  if (!converted) return {};
  return std::wstring(converted->begin(), converted->end());
}

std::string narrow(const std::wstring& text) {
  return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

// Standard wording of WinHTTP's own codes, for systems whose winhttp.dll
// carries no message table (Wine's has none).
const char* winHttpWords(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "The operation timed out";
    case ERROR_WINHTTP_INTERNAL_ERROR: return "An internal error occurred in the Microsoft Windows HTTP Services";
    case ERROR_WINHTTP_INVALID_URL: return "The URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "The URL does not use a recognized protocol";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "The server name or address could not be resolved";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "The operation was canceled";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "The connection with the server was terminated abnormally";
    case ERROR_WINHTTP_RESEND_REQUEST: return "The request must be resent";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "The server returned an invalid or unrecognized response";
    case ERROR_WINHTTP_INVALID_HEADER: return "The header is invalid";
    case ERROR_WINHTTP_REDIRECT_FAILED: return "The redirection failed";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "An error occurred in the secure channel support";
    case ERROR_WINHTTP_SECURE_FAILURE: return "A security error occurred";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "The certificate is signed by an unknown certificate authority";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "The certificate's host name is invalid";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "The certificate's date is invalid";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW: return "The response's headers are too large";
    default: return nullptr;
  }
}

// The system's words for a failed WinHTTP call, from WinHTTP's message
// table first.
std::string causeOf(DWORD code) {
  static HMODULE module = ::GetModuleHandleW(L"winhttp.dll");
  std::string words = windowsMessage(code, module);
  const char* fallback = winHttpWords(code);
  if (fallback != nullptr && words.ends_with("(no description)")) return fallback;
  return words;
}

// Closes a WinHTTP handle when it goes out of scope.
struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != nullptr) ::WinHttpCloseHandle(h);
  }
};

std::optional<std::wstring> queryHeader(HINTERNET request, DWORD info,
                                        const wchar_t* name = WINHTTP_HEADER_NAME_BY_INDEX) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, info, name, WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (!::WinHttpQueryHeaders(request, info, name, value.data(), &size, WINHTTP_NO_HEADER_INDEX)) return std::nullopt;
  value.resize(size / sizeof(wchar_t));
  return value;
}

// The Content-Length of a response that is not chunked, as sent.
std::optional<std::uint64_t> contentLength(HINTERNET request) {
  auto length = queryHeader(request, WINHTTP_QUERY_CONTENT_LENGTH);
  if (!length || length->empty() || queryHeader(request, WINHTTP_QUERY_TRANSFER_ENCODING)) return std::nullopt;
  std::uint64_t n = 0;
  for (wchar_t c : *length) {
    if (c < L'0' || c > L'9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  return n;
}

// The length of the body as handed over: a content-coded one is decoded, so
// its announced length is not the body's.
std::optional<std::uint64_t> bodyLength(HINTERNET request) {
  auto coding = queryHeader(request, WINHTTP_QUERY_CONTENT_ENCODING);
  if (coding && !coding->empty() && !equalsIgnoringAsciiCase(narrow(*coding), "identity")) return std::nullopt;
  return contentLength(request);
}

// The final response's signature header (its first, as the Linux build
// takes it), without the spaces around it.
std::optional<std::string> signatureHeader(HINTERNET request) {
  static const std::wstring name(wire::kSignatureHeader.begin(), wire::kSignatureHeader.end());
  auto value = queryHeader(request, WINHTTP_QUERY_CUSTOM, name.c_str());
  if (!value) return std::nullopt;
  return std::string(trimmedSpaces(narrow(*value)));
}

// A request's address split the way WinHTTP takes it.
struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring pathAndQuery;
  bool secure = false;
  std::wstring user;
  std::wstring password;
};

std::optional<Target> crack(const std::string& url, std::string& problem) {
  std::wstring w = wide(url);
  if (w.empty()) {
    problem = "the address is not valid UTF-8";
    return std::nullopt;
  }
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwUserNameLength = static_cast<DWORD>(-1);
  parts.dwPasswordLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(w.c_str(), static_cast<DWORD>(w.size()), 0, &parts)) {
    DWORD code = ::GetLastError();
    problem =
        code == ERROR_WINHTTP_UNRECOGNIZED_SCHEME ? "Protocol not supported (only http and https)" : causeOf(code);
    return std::nullopt;
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    problem = "Protocol not supported (only http and https)";
    return std::nullopt;
  }
  Target t;
  t.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  t.port = parts.nPort;
  t.pathAndQuery.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo != nullptr) {
    std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    t.pathAndQuery += extra.substr(0, extra.find(L'#'));
  }
  if (t.pathAndQuery.empty()) t.pathAndQuery = L"/";
  if (parts.lpszUserName != nullptr) t.user.assign(parts.lpszUserName, parts.dwUserNameLength);
  if (parts.lpszPassword != nullptr) t.password.assign(parts.lpszPassword, parts.dwPasswordLength);
  if (t.host.empty()) {
    problem = "No host part in the URL";
    return std::nullopt;
  }
  return t;
}

// Where the session's requests go: straight, through the proxy the
// environment names, or as the user's system settings say.
struct ProxyChoice {
  DWORD accessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
  std::wstring name;
  std::wstring bypass;
  std::wstring user;
  std::wstring password;
  // The system's settings ask for automatic configuration, per address.
  bool automatic = false;
  std::wstring autoConfigUrl;
  // The environment's proxy cannot be used; every request fails with this.
  std::optional<std::string> unusable;
};

ProxyChoice choose(const ProxySettings& env) {
  ProxyChoice choice;
  if (!env.proxy.empty()) {
    if (env.noProxy == "*") return choice;
    auto parsed = parseProxyAddress(env.proxy);
    if (!parsed) {
      choice.unusable = parsed.error().message;
      return choice;
    }
    choice.accessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    choice.name = wide(parsed->HostAndPort);
    choice.bypass = wide(bypassPatterns(env.noProxy));
    choice.user = wide(parsed->User);
    choice.password = wide(parsed->Password);
    return choice;
  }
  // Most users set no variable: what they set up in Windows counts.
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (::WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
    if (ie.fAutoDetect || ie.lpszAutoConfigUrl != nullptr) {
      choice.automatic = true;
      if (ie.lpszAutoConfigUrl != nullptr) choice.autoConfigUrl = ie.lpszAutoConfigUrl;
    }
    if (ie.lpszProxy != nullptr && *ie.lpszProxy != L'\0') {
      choice.accessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
      choice.name = ie.lpszProxy;
      if (ie.lpszProxyBypass != nullptr) choice.bypass = ie.lpszProxyBypass;
    }
    if (ie.lpszAutoConfigUrl != nullptr) ::GlobalFree(ie.lpszAutoConfigUrl);
    if (ie.lpszProxy != nullptr) ::GlobalFree(ie.lpszProxy);
    if (ie.lpszProxyBypass != nullptr) ::GlobalFree(ie.lpszProxyBypass);
  }
  return choice;
}

// What one hop of a get() ended with.
struct Hop {
  std::optional<std::string> noResponse;  // the cause, when no response came
  DWORD code = 0;
  std::wstring location;
};

class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(std::chrono::milliseconds stallLimit)
      : stallLimit_(stallLimit), env_(proxyFromEnvironment()), proxy_(choose(env_)) {
    // No user agent: WinHTTP sends none when it is given none.
    session_.h = ::WinHttpOpen(
        nullptr, proxy_.accessType,
        proxy_.accessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? proxy_.name.c_str() : WINHTTP_NO_PROXY_NAME,
        proxy_.accessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !proxy_.bypass.empty() ? proxy_.bypass.c_str()
                                                                                       : WINHTTP_NO_PROXY_BYPASS,
        0);
    if (session_.h == nullptr) std::abort();
    // 0 is "no limit": only the connect attempt is bounded here; each
    // request bounds its waits by the stall limit.
    ::WinHttpSetTimeouts(session_.h, 0, kConnectTimeoutMs, 0, 0);
  }

  HttpOutcome get(const std::string& url, const HttpHandlers& handlers) override {
    HttpOutcome outcome;
    if (proxy_.unusable) {
      outcome.Failure = fail(failureText(env_, url, *proxy_.unusable));
      return outcome;
    }
    std::string current = url;
    for (int redirects = 0;; ++redirects) {
      std::string problem;
      std::optional<Target> target = crack(current, problem);
      if (!target) {
        outcome.Failure = fail(failureText(env_, url, problem));
        return outcome;
      }
      Handle connection(::WinHttpConnect(session_.h, target->host.c_str(), target->port, 0));
      if (connection.h == nullptr) {
        outcome.Failure = fail(failureText(env_, url, causeOf(::GetLastError())));
        return outcome;
      }
      Handle request;
      Hop hop = send(connection.h, request, current, *target);
      if (hop.noResponse) {
        outcome.Failure = fail(failureText(env_, url, *hop.noResponse));
        return outcome;
      }
      if (hop.code >= 300 && hop.code < 400 && !hop.location.empty()) {
        if (redirects == kMaxRedirects) {
          outcome.Failure =
              fail(failureText(env_, url, "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed"));
          return outcome;
        }
        drain(request.h);
        current = resolveLocation(current, narrow(hop.location));
        continue;
      }
      outcome.Responded = true;
      outcome.Status.Code = static_cast<int>(hop.code);
      if (auto reason = queryHeader(request.h, WINHTTP_QUERY_STATUS_TEXT)) outcome.Status.Reason = narrow(*reason);
      outcome.Status.Length = bodyLength(request.h);
      outcome.Status.Signature = signatureHeader(request.h);
      if (handlers.onResponse) {
        if (Status s = handlers.onResponse(outcome.Status); !s) {
          outcome.Failure = s.error();
          return outcome;
        }
      }
      if (Status s = readBody(request.h, url, handlers); !s) outcome.Failure = s.error();
      return outcome;
    }
  }

 private:
  // Sends one request and waits for its response's headers.
  Hop send(HINTERNET connection, Handle& request, const std::string& url, const Target& target) {
    Hop hop;
    const wchar_t* accept[] = {L"*/*", nullptr};
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    if (target.secure) flags |= WINHTTP_FLAG_SECURE;
    request.h = ::WinHttpOpenRequest(connection, L"GET", target.pathAndQuery.c_str(), nullptr, WINHTTP_NO_REFERER,
                                     accept, flags);
    if (request.h == nullptr) {
      hop.noResponse = causeOf(::GetLastError());
      return hop;
    }
    // Each wait for the response's headers or for more of its body gives up
    // after the stall limit; a slow body that keeps coming has no limit.
    DWORD stallMs = static_cast<DWORD>(stallLimit_.count());
    ::WinHttpSetOption(request.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &stallMs, sizeof stallMs);
    ::WinHttpSetOption(request.h, WINHTTP_OPTION_RECEIVE_TIMEOUT, &stallMs, sizeof stallMs);
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(request.h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    ::WinHttpSetOption(request.h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    if (!proxy_.user.empty()) {
      ::WinHttpSetCredentials(request.h, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC, proxy_.user.c_str(),
                              proxy_.password.c_str(), nullptr);
    }
    if (!target.user.empty()) {
      ::WinHttpSetCredentials(request.h, WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_BASIC, target.user.c_str(),
                              target.password.c_str(), nullptr);
    }
    if (proxy_.automatic) useAutomaticProxy(request.h, url, target);
    static const wchar_t kHeaders[] = L"Accept-Encoding: gzip";
    if (!::WinHttpSendRequest(request.h, kHeaders, static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
      hop.noResponse = causeOf(::GetLastError());
      return hop;
    }
    const auto waitStart = Clock::now();
    if (!::WinHttpReceiveResponse(request.h, nullptr)) {
      DWORD code = ::GetLastError();
      hop.noResponse = stalled(code, waitStart) ? stallText(stallLimit_) : causeOf(code);
      return hop;
    }
    DWORD size = sizeof hop.code;
    if (!::WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &hop.code, &size, WINHTTP_NO_HEADER_INDEX)) {
      hop.noResponse = causeOf(::GetLastError());
      return hop;
    }
    if (auto location = queryHeader(request.h, WINHTTP_QUERY_LOCATION)) hop.location = *location;
    return hop;
  }

  // The system's automatic configuration (a PAC script, or detection) for
  // this address; when it finds nothing the session's own choice stands.
  // Detection can take seconds, so its answer is kept for each server.
  void useAutomaticProxy(HINTERNET request, const std::string& url, const Target& target) {
    const std::wstring origin =
        (target.secure ? L"https://" : L"http://") + target.host + L":" + std::to_wstring(target.port);
    std::optional<AutoProxy> chosen;
    {
      std::lock_guard lock(autoMutex_);
      if (auto found = autoProxies_.find(origin); found != autoProxies_.end()) chosen = found->second;
    }
    if (!chosen) {
      chosen = findAutomaticProxy(url);
      std::lock_guard lock(autoMutex_);
      autoProxies_.emplace(origin, *chosen);
    }
    if (!chosen->found) return;
    WINHTTP_PROXY_INFO info{};
    info.dwAccessType = chosen->accessType;
    info.lpszProxy = chosen->proxy.empty() ? nullptr : chosen->proxy.data();
    info.lpszProxyBypass = chosen->bypass.empty() ? nullptr : chosen->bypass.data();
    ::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
  }

  struct AutoProxy {
    bool found = false;
    DWORD accessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
    std::wstring proxy;
    std::wstring bypass;
  };

  AutoProxy findAutomaticProxy(const std::string& url) {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (!proxy_.autoConfigUrl.empty()) {
      options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = proxy_.autoConfigUrl.c_str();
    } else {
      options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    AutoProxy found;
    std::wstring w = wide(url);
    if (::WinHttpGetProxyForUrl(session_.h, w.c_str(), &options, &info)) {
      found.found = true;
      found.accessType = info.dwAccessType;
      if (info.lpszProxy != nullptr) found.proxy = info.lpszProxy;
      if (info.lpszProxyBypass != nullptr) found.bypass = info.lpszProxyBypass;
    }
    if (info.lpszProxy != nullptr) ::GlobalFree(info.lpszProxy);
    if (info.lpszProxyBypass != nullptr) ::GlobalFree(info.lpszProxyBypass);
    return found;
  }

  // A redirect's own body is read and dropped, so its connection can serve
  // the next hop.
  static void drain(HINTERNET request) {
    char buffer[16 * 1024];
    for (int i = 0; i < 64; ++i) {
      DWORD got = 0;
      if (!::WinHttpReadData(request, buffer, sizeof buffer, &got) || got == 0) return;
    }
  }

  Status readBody(HINTERNET request, const std::string& url, const HttpHandlers& handlers) {
    const std::optional<std::uint64_t> expected = contentLength(request);
    std::optional<GzipDecoder> gzip;
    if (auto encoding = queryHeader(request, WINHTTP_QUERY_CONTENT_ENCODING)) {
      std::string name = narrow(*encoding);
      if (equalsIgnoringAsciiCase(name, "gzip") || equalsIgnoringAsciiCase(name, "x-gzip")) {
        gzip.emplace();
      } else if (!name.empty() && !equalsIgnoringAsciiCase(name, "identity")) {
        return fail(failureText(env_, url, "Unrecognized content encoding type: " + name));
      }
    }
    auto deliver = [&handlers](std::string_view piece) -> Status {
      if (handlers.onBody) return handlers.onBody(piece);
      return Ok{};
    };
    std::vector<char> buffer(kReceiveBufferSize);
    std::uint64_t received = 0;
    auto cutOff = [&]() -> std::optional<Error> {
      if (!expected || received >= *expected) return std::nullopt;
      return fail(failureText(
          env_, url, "transfer closed with " + std::to_string(*expected - received) + " bytes remaining to read"));
    };
    for (;;) {
      DWORD got = 0;
      const auto waitStart = Clock::now();
      if (!::WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
        DWORD code = ::GetLastError();
        if (stalled(code, waitStart)) return fail(failureText(env_, url, stallText(stallLimit_)));
        if (auto cut = cutOff()) return *cut;
        return fail(failureText(env_, url, causeOf(code)));
      }
      if (got == 0) {
        // The end, unless it came only after silence for the whole limit.
        if (stalled(ERROR_SUCCESS, waitStart)) return fail(failureText(env_, url, stallText(stallLimit_)));
        break;
      }
      received += got;
      std::string_view piece(buffer.data(), got);
      if (!gzip) {
        if (Status s = deliver(piece); !s) return s;
        continue;
      }
      // Each decoded piece is handed on before more is decoded, so that a
      // handler's limit stops a body that inflates past it.
      gzip->input(piece);
      for (;;) {
        auto decoded = gzip->next();
        if (!decoded) {
          return fail(failureText(env_, url, "Error while processing content unencoding: " + decoded.error().message));
        }
        if (decoded->empty()) break;
        if (Status s = deliver(*decoded); !s) return s;
      }
    }
    if (auto cut = cutOff()) return *cut;
    if (gzip && !gzip->ended() && received > 0) {
      return fail(failureText(env_, url, "Error while processing content unencoding: the gzip stream was cut off"));
    }
    return Ok{};
  }

  const std::chrono::milliseconds stallLimit_;
  // A wait that ended in a time-out (WinHTTP's own code, or under Wine the
  // socket's), or one that failed or found the end of the body only after
  // about the whole stall limit (Wine reports a read that timed out as the
  // end of the body; its timers may fire a little early by this clock).
  bool stalled(DWORD code, Clock::time_point waitStart) const {
    constexpr DWORD kSocketTimedOut = 10060;  // WSAETIMEDOUT
    if (code == ERROR_WINHTTP_TIMEOUT || code == kSocketTimedOut) return true;
    return Clock::now() - waitStart >= stallLimit_ - stallLimit_ / 20;
  }

  ProxySettings env_;  // what the environment named, and its secrets
  ProxyChoice proxy_;
  Handle session_;
  std::mutex autoMutex_;
  std::map<std::wstring, AutoProxy> autoProxies_;  // origin -> what automatic configuration chose
};

}  // namespace

std::unique_ptr<HttpClient> createHttpClient(std::chrono::milliseconds stallLimit) {
  return std::make_unique<WinHttpClient>(stallLimit);
}

}  // namespace quorvel::sync
