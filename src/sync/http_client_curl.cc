// http_client_curl.cc
//
// The HTTP backend on libcurl. Each get() borrows an easy handle from the
// client's idle ones (or makes one) and gives it back afterwards, so a later
// request, from any thread, reuses the connections that handle kept open.
// libcurl does not support a connection cache shared by concurrent threads
// (a known bug of its share interface), so each handle keeps its own and is
// used by one thread at a time; only the DNS cache is shared, which the
// share's lock callbacks make safe.
#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "sync/http_client.h"
#include "sync/http_headers.h"
#include "sync/http_support.h"

namespace quorvel::sync {
namespace {

constexpr long kMaxRedirects = 9;
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kReceiveBufferSize = 256 * 1024;

// libcurl adds how long it tried ("... port 25555 after 3 ms: ..."); the
// number changes from run to run and tells the user nothing.
std::string withoutElapsedTime(std::string cause) {
  static constexpr std::string_view kAfter = " after ";
  for (std::size_t at = cause.find(kAfter); at != std::string::npos; at = cause.find(kAfter, at + 1)) {
    std::size_t digits = at + kAfter.size();
    std::size_t end = digits;
    while (end < cause.size() && cause[end] >= '0' && cause[end] <= '9') ++end;
    if (end > digits && cause.compare(end, 3, " ms") == 0) cause.erase(at, end + 3 - at);
  }
  return cause;
}

// The final response's announced length, unless its body is content-coded:
// libcurl hands over the decoded body, whose length was not announced.
std::optional<std::uint64_t> announcedLength(CURL* easy) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
    return std::nullopt;
  }
  struct curl_header* coding = nullptr;
  if (curl_easy_header(easy, "Content-Encoding", 0, CURLH_HEADER, -1, &coding) == CURLHE_OK &&
      !equalsIgnoringAsciiCase(coding->value, "identity")) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(length);
}

using Clock = std::chrono::steady_clock;

// What one transfer has seen so far. Handlers' failures are kept here so
// they reach the caller unchanged.
struct Transfer {
  const HttpHandlers* handlers = nullptr;
  CURL* easy = nullptr;  // the handle, while the transfer runs
  HeaderBlocks headers;
  bool started = false;  // onResponse was called
  std::optional<Error> handlerFailure;
  // The stall watch: when a byte last arrived, and how much body had then.
  std::chrono::milliseconds stallLimit{};
  Clock::time_point lastArrival = Clock::now();
  curl_off_t bodyReceived = 0;
  bool stalled = false;

  // Tells the caller about the final response, once.
  bool start() {
    if (started) return true;
    started = true;
    if (easy != nullptr) headers.Current.Length = announcedLength(easy);
    if (handlers->onResponse) {
      Status s = handlers->onResponse(headers.Current);
      if (!s) {
        handlerFailure = s.error();
        return false;
      }
    }
    return true;
  }
};

std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  t->lastArrival = Clock::now();
  readHeaderLine(t->headers, std::string_view(data, size * count));
  // Announced as soon as its headers are in, not with its first body bytes:
  // a body may be slow to start, and its length counts from now.
  if (finalHeadersDone(t->headers) && !t->start()) return 0;
  return size * count;
}

// libcurl calls this often while a transfer moves and about once a second
// while it waits. Its own low-speed limit averages over a window, so a
// trickle slower than one byte a second would count as stalled; this counts
// only silence.
int onProgress(void* userdata, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userdata);
  const Clock::time_point now = Clock::now();
  if (received != t->bodyReceived) {
    t->bodyReceived = received;
    t->lastArrival = now;
  } else if (now - t->lastArrival >= t->stallLimit) {
    t->stalled = true;
    return 1;  // abandons the transfer
  }
  return 0;
}

std::size_t onBodyData(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  // The bodies of redirects that are followed never get here, so the first
  // piece of body belongs to the final response.
  if (!t->start()) return CURL_WRITEFUNC_ERROR;
  if (t->handlers->onBody) {
    Status s = t->handlers->onBody(std::string_view(data, size * count));
    if (!s) {
      t->handlerFailure = s.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return size * count;
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(std::chrono::milliseconds stallLimit)
      : stallLimit_(stallLimit), proxy_(proxyFromEnvironment()) {
    share_ = curl_share_init();
    if (share_ == nullptr) std::abort();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlHttpClient::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlHttpClient::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }

  ~CurlHttpClient() override {
    // The handles first: a share still in use is not cleaned up.
    for (CURL* easy : idle_) curl_easy_cleanup(easy);
    curl_share_cleanup(share_);
  }

  HttpOutcome get(const std::string& url, const HttpHandlers& handlers) override {
    HttpOutcome outcome;
    Transfer t;
    t.handlers = &handlers;
    t.stallLimit = stallLimit_;
    CURL* easy = borrowHandle();
    if (easy == nullptr) {
      outcome.Failure = fail(failureText(proxy_, url, "out of memory"));
      return outcome;
    }
    t.easy = easy;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    // Worker threads: no signals for DNS time-outs.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Only gzip is offered; libcurl decodes it before the body reaches us.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    // Mod files run to hundreds of MiB: fewer, larger reads from the socket.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    // Handed over explicitly, so libcurl's own reading of the environment
    // (lower-case names only) never decides; "" means no proxy.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy_.proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy_.noProxy.c_str());
    // A proxy's answer to a tunnel request (an https address through it) is
    // not the server's response: neither its headers nor its refusal may be
    // taken for the final response.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeaderLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBodyData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);

    CURLcode rc = curl_easy_perform(easy);
    long osErrno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    // The handle may serve another thread once given back: a response
    // without a body, announced below, takes its length now.
    if (!t.started) t.headers.Current.Length = announcedLength(easy);
    t.easy = nullptr;
    giveBack(easy);

    if (rc == CURLE_OK) {
      outcome.Responded = true;
      outcome.Status = t.headers.Current;
      // A final response without a body has not been announced yet.
      if (!t.start()) outcome.Failure = *t.handlerFailure;
      return outcome;
    }
    // Headers of a final response had arrived when the transfer failed.
    outcome.Responded = t.started || finalHeadersDone(t.headers);
    if (outcome.Responded) outcome.Status = t.headers.Current;
    if (t.handlerFailure) {
      outcome.Failure = *t.handlerFailure;
    } else if (t.stalled) {
      outcome.Failure = fail(failureText(proxy_, url, stallText(stallLimit_)));
    } else {
      std::string cause = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc);
      // libcurl words a failed connect generically; the system's reason
      // ("Connection refused") tells the user more.
      static constexpr std::string_view kGeneric = ": Couldn't connect to server";
      if (rc == CURLE_COULDNT_CONNECT && osErrno != 0 && cause.ends_with(kGeneric)) {
        cause.replace(cause.size() - kGeneric.size(), kGeneric.size(),
                      ": " + std::string(std::strerror(static_cast<int>(osErrno))));
      }
      outcome.Failure = fail(failureText(proxy_, url, withoutElapsedTime(cause)));
    }
    return outcome;
  }

 private:
  // An idle handle, with the connections it kept open, or a new one.
  CURL* borrowHandle() {
    {
      std::lock_guard lock(idleMutex_);
      if (!idle_.empty()) {
        CURL* easy = idle_.back();
        idle_.pop_back();
        return easy;
      }
    }
    CURL* easy = curl_easy_init();
    if (easy != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    return easy;
  }

  // The options of this transfer, which point into its stack frame, are
  // cleared; the connections, the DNS cache and the share stay.
  void giveBack(CURL* easy) {
    curl_easy_reset(easy);
    std::lock_guard lock(idleMutex_);
    idle_.push_back(easy);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
    static_cast<CurlHttpClient*>(userptr)->locks_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* userptr) {
    static_cast<CurlHttpClient*>(userptr)->locks_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    auto i = static_cast<std::size_t>(data);
    return i < kLocks ? i : 0;
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  const std::chrono::milliseconds stallLimit_;
  ProxySettings proxy_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
  std::mutex idleMutex_;
  std::vector<CURL*> idle_;  // handles no get() is using
};

}  // namespace

std::unique_ptr<HttpClient> createHttpClient(std::chrono::milliseconds stallLimit) {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  });
  return std::make_unique<CurlHttpClient>(stallLimit);
}

}  // namespace quorvel::sync
