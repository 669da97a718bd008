// server.cc
//
// The HTTP side on libmicrohttpd: its event loops (one per core, epoll) own
// the connections and call the callbacks below on their own threads. What
// those callbacks share: the list answers with the table of listed files,
// swapped whole under listMutex; the table of open connections, under
// connectionsMutex, read by the sweep thread that enforces the header time
// limit; and the counts of Metrics. A second daemon, with one thread,
// serves /metrics when it is asked for.
#include "server/server.h"

#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/path.h"
#include "server/access_log.h"
#include "server/folders.h"
#include "server/keeper.h"
#include "server/metrics.h"
#include "server/listen_socket.h"
#include "server/request.h"
#include "server/service.h"
#include "wire/wire.h"

namespace quorvel::server {
namespace {

// Each connection's share of memory for its request headers and the
// response headers; headers that do not fit are answered with 431.
constexpr std::size_t kConnectionMemory = 16 * 1024;

// What a file named by its digest may be kept for: those bytes never change.
constexpr const char* kImmutable = "public, max-age=31536000, immutable";

// Blocks a file named by its digest is read and checked in.
constexpr std::size_t kCheckedBlock = 64 * 1024;

// How often the sweep looks for connections past their header time.
constexpr auto kSweepInterval = std::chrono::milliseconds(200);

// Refused connections are logged at most this often, as a count.
constexpr auto kRefusedLogInterval = std::chrono::seconds(1);

// The metrics listener's own limits: a monitoring system or two.
constexpr unsigned kMetricsConnections = 32;
constexpr unsigned kMetricsTimeoutSeconds = 10;

// One open connection, from accept to close.
struct Connection {
  std::intptr_t Socket = -1;
  std::string Peer;     // address and port, for the event lines
  std::string Address;  // the address alone, for the access log
  // Since when nothing has been asked (steady clock); 0 while a request runs.
  std::atomic<std::int64_t> QuietSinceNs{0};
  std::atomic<bool> HeadersTimedOut{false};  // dropped by the sweep
  // When its headers must be in by (steady clock); 0 while a request is
  // being answered.
  std::atomic<std::int64_t> HeaderDeadlineNs{0};
  // The file being sent and the size it must keep for the answer to be
  // whole; guarded by connectionsMutex.
  std::intptr_t SendingFile = -1;
  std::uint64_t SendingEnd = 0;
};

// One request, from its request line to the end of its answer.
struct Request {
  std::string Target;  // as it came, before any decoding
  std::string Method;  // empty until the headers are in
  std::string Version;
  std::optional<std::string> Referer;  // for the access log
  std::optional<std::string> UserAgent;
  bool HeadersSeen = false;
  bool Answered = false;
  std::uint64_t BodyBytes = 0;  // what the answer sends after its headers
  // A file answer, held until the request ends so that its descriptor (which
  // the library closes with it) stays this file's while the sweep looks at it.
  MHD_Response* FileAnswer = nullptr;
};

// The answers to "GET /list" for one document, made once and queued on
// every request (the library counts their users), and its files by digest
// and name ("<digest>/<name>") and the digests of the published ones by name.
struct ListAnswers {
  std::shared_ptr<const ListDocument> Doc;
  unsigned Status = MHD_HTTP_SERVICE_UNAVAILABLE;
  MHD_Response* Plain = nullptr;
  MHD_Response* Gzip = nullptr;
  std::size_t PlainBytes = 0;
  std::size_t GzipBytes = 0;
  std::unordered_map<std::string, const ListedFile*> ByDigest;
  std::unordered_map<std::string_view, std::string_view> PublishedDigest;
  ~ListAnswers() {
    if (Plain != nullptr) MHD_destroy_response(Plain);
    if (Gzip != nullptr) MHD_destroy_response(Gzip);
  }
};

MHD_Response* bytesResponse(std::string_view bytes, const char* type, std::size_t* size = nullptr) {
  if (size != nullptr) *size = bytes.size();
  auto* r = MHD_create_response_from_buffer(bytes.size(), const_cast<char*>(bytes.data()), MHD_RESPMEM_MUST_COPY);
  if (r != nullptr && type != nullptr) MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  return r;
}

// The signature of a signed list, on every answer that carries or stands for
// its body: plain, gzip (the signature is over the decoded bytes), HEAD, and
// a 304 that refreshes what a cache keeps.
void addSignature(MHD_Response* response, const ListDocument& doc) {
  if (!doc.Signature.empty()) {
    MHD_add_response_header(response, std::string(wire::kSignatureHeader).c_str(), doc.Signature.c_str());
  }
}

std::shared_ptr<const ListAnswers> answersFor(std::shared_ptr<const ListDocument> doc, const std::string& cacheControl) {
  auto answers = std::make_shared<ListAnswers>();
  for (const ListedFile& file : doc->Files) {
    answers->ByDigest.emplace(file.Hash + "/" + file.Name, &file);
    if (!file.Retired) answers->PublishedDigest.emplace(file.Name, file.Hash);
  }
  switch (doc->State) {
    case ListDocument::Pending:
      answers->Status = MHD_HTTP_SERVICE_UNAVAILABLE;
      answers->Plain = bytesResponse("正在计算文件的哈希值，请稍后再试\n", "text/plain; charset=utf-8", &answers->PlainBytes);
      if (answers->Plain != nullptr) {
        MHD_add_response_header(answers->Plain, MHD_HTTP_HEADER_RETRY_AFTER, "1");
        MHD_add_response_header(answers->Plain, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
      }
      break;
    case ListDocument::Failed:
      answers->Status = MHD_HTTP_INTERNAL_SERVER_ERROR;
      // The body names the folder; the cause, with its path, goes to the log only.
      answers->Plain = bytesResponse(doc->Failure.substr(0, doc->Failure.find(" - ")) + "\n", "text/plain; charset=utf-8",
                                     &answers->PlainBytes);
      if (answers->Plain != nullptr) MHD_add_response_header(answers->Plain, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
      break;
    case ListDocument::Ready:
      answers->Status = MHD_HTTP_OK;
      answers->Plain = bytesResponse(doc->Json, "application/json", &answers->PlainBytes);
      if (answers->Plain != nullptr) {
        MHD_add_response_header(answers->Plain, MHD_HTTP_HEADER_ETAG, doc->Tag.c_str());
        MHD_add_response_header(answers->Plain, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
        MHD_add_response_header(answers->Plain, MHD_HTTP_HEADER_CACHE_CONTROL, cacheControl.c_str());
        addSignature(answers->Plain, *doc);
      }
      if (!doc->Gzip.empty()) {
        answers->Gzip = bytesResponse(doc->Gzip, "application/json", &answers->GzipBytes);
        if (answers->Gzip != nullptr) {
          MHD_add_response_header(answers->Gzip, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
          MHD_add_response_header(answers->Gzip, MHD_HTTP_HEADER_ETAG, doc->GzipTag.c_str());
          MHD_add_response_header(answers->Gzip, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
          MHD_add_response_header(answers->Gzip, MHD_HTTP_HEADER_CACHE_CONTROL, cacheControl.c_str());
          addSignature(answers->Gzip, *doc);
        }
      }
      break;
  }
  answers->Doc = std::move(doc);
  return answers;
}

// The entity tag of a file as opened: another version has another one.
std::string fileTag(const FileStamp& stamp) {
  char text[80];
  std::snprintf(text, sizeof text, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(stamp.Inode),
                static_cast<unsigned long long>(stamp.Size), static_cast<unsigned long long>(stamp.ModifiedNs));
  return text;
}

std::optional<std::string> headerCopy(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

int connectionCapFor(int wanted, std::uint64_t openFileLimit) {
  if (openFileLimit <= static_cast<std::uint64_t>(kReservedFiles) + 2) return 1;
  std::uint64_t room = (openFileLimit - kReservedFiles) / 2;
  return static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(wanted), room));
}

struct Publisher::Impl {
  Options options;
  LogSink log;
  Folders& folders;
  Clock& clock;
  std::string listCacheControl;
  AccessLog* accessLog;  // nullptr: none
  ListWatch listWatch;
  Metrics metrics;  // before the keeper, which counts into it
  ListKeeper keeper;
  int connectionCap;
  std::int64_t headerNs;
  std::int64_t idleNs;

  std::mutex listMutex;
  std::shared_ptr<const ListAnswers> list;

  std::mutex connectionsMutex;
  std::unordered_set<Connection*> connections;
  std::atomic<std::uint64_t> refused{0};  // since the last log line about them

  ListenSocket listen;
  MHD_Daemon* daemon = nullptr;  // owns the listening socket once started
  ListenSocket metricsListen;
  MHD_Daemon* metricsDaemon = nullptr;

  std::mutex stopMutex;
  std::condition_variable stopSignal;
  bool stopRequested = false;

  Impl(Options o, LogSink l, std::shared_ptr<const ListSigning> signing, AccessLog* a, ListWatch w, Folders& f,
       Clock& c)
      : options(std::move(o)),
        log(std::move(l)),
        folders(f),
        clock(c),
        listCacheControl(listCacheControlFor(options.ListMaxAgeSeconds)),
        accessLog(a),
        listWatch(std::move(w)),
        keeper(
            options.Folder, options.RetiredFolder, options.SettleSeconds, log,
            [this](std::shared_ptr<const ListDocument> doc) {
              setList(answersFor(doc, listCacheControl));
              // Told once the document is the one answered.
              if (listWatch) listWatch(*doc);
            },
            std::move(signing), &metrics, folders, clock),
        connectionCap(connectionCapFor(options.MaxConnections, openFileLimit())),
        headerNs(std::int64_t{options.HeaderTimeoutSeconds} * 1'000'000'000),
        idleNs(std::int64_t{options.IdleTimeoutSeconds} * 1'000'000'000) {
    setList(answersFor(std::make_shared<const ListDocument>(), listCacheControl));
  }

  ~Impl() {
    if (listen.Socket >= 0) closeSocket(listen.Socket);
    if (metricsListen.Socket >= 0) closeSocket(metricsListen.Socket);
  }

  void note(const std::string& line) {
    if (log) log(line);
  }

  void setList(std::shared_ptr<const ListAnswers> answers) {
    std::lock_guard lock(listMutex);
    list = std::move(answers);
  }

  std::shared_ptr<const ListAnswers> currentList() {
    std::lock_guard lock(listMutex);
    return list;
  }

  // --- the library's callbacks, on its threads ---------------------------

  static MHD_Result acceptPolicy(void* cls, const struct sockaddr*, socklen_t) {
    auto* self = static_cast<Impl*>(cls);
    if (self->metrics.OpenConnections.load(std::memory_order_relaxed) < self->connectionCap) return MHD_YES;
    self->refused.fetch_add(1);
    add(self->metrics.RefusedConnections);
    return MHD_NO;
  }

  static void connectionEvent(void* cls, MHD_Connection* connection, void** context,
                              MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* c = new Connection;
      if (const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
        c->Socket = info->connect_fd;
      }
      if (const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
        c->Peer = socketAddressText(info->client_addr);
        c->Address = socketHostText(info->client_addr);
      }
      std::int64_t now = self->clock.steadyNs();
      c->HeaderDeadlineNs.store(now + self->headerNs);
      c->QuietSinceNs.store(now);
      *context = c;
      self->metrics.OpenConnections.fetch_add(1, std::memory_order_relaxed);
      std::lock_guard lock(self->connectionsMutex);
      self->connections.insert(c);
    } else {
      auto* c = static_cast<Connection*>(*context);
      if (c == nullptr) return;
      {
        // Out of the table before the library closes the socket, so that
        // the sweep never shuts down a number reused by another connection.
        std::lock_guard lock(self->connectionsMutex);
        self->connections.erase(c);
      }
      // The library closes a connection quiet for the idle time without a
      // word; between requests, that is the only way it ends so late.
      std::int64_t quietSince = c->QuietSinceNs.load();
      if (quietSince != 0 && !c->HeadersTimedOut.load() && self->clock.steadyNs() - quietSince >= self->idleNs / 10 * 9) {
        add(self->metrics.IdleTimeouts);
      }
      self->metrics.OpenConnections.fetch_sub(1, std::memory_order_relaxed);
      delete c;
      *context = nullptr;
    }
  }

  static Connection* connectionOf(MHD_Connection* connection) {
    const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info == nullptr ? nullptr : static_cast<Connection*>(info->socket_context);
  }

  static void* requestStarted(void*, const char* uri, MHD_Connection* connection) {
    auto* r = new Request;
    r->Target = uri;
    if (Connection* c = connectionOf(connection)) c->QuietSinceNs.store(0);
    return r;
  }

  static void requestEnded(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode code) {
    auto* self = static_cast<Impl*>(cls);
    auto* r = static_cast<Request*>(*context);
    *context = nullptr;
    if (r == nullptr) return;
    Connection* c = connectionOf(connection);
    unsigned status = 0;
    if (const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_HTTP_STATUS)) {
      status = info->http_status;
    }
    self->account(c, *r, status, code);
    // The next request on a kept connection gets the idle time to begin
    // and the header time to arrive.
    if (c != nullptr) {
      std::int64_t now = self->clock.steadyNs();
      c->HeaderDeadlineNs.store(now + self->idleNs + self->headerNs);
      c->QuietSinceNs.store(now);
    }
    if (r->FileAnswer != nullptr) {
      if (c != nullptr) {
        std::lock_guard lock(self->connectionsMutex);
        c->SendingFile = -1;
      }
      MHD_destroy_response(r->FileAnswer);
    }
    delete r;
  }

  // The request's line in the access log and its counts. One that ended
  // before an answer was queued is told as nginx tells it: 408 when a time
  // limit ended it, else 400, with no bytes sent. One whose answer was cut
  // short keeps its status, its bytes unknown ("-") unless the answer had
  // no body; so does one the library answered by itself (431), whose body
  // is the library's.
  void account(Connection* c, const Request& r, unsigned status, MHD_RequestTerminationCode code) {
    const bool completed = code == MHD_REQUEST_TERMINATED_COMPLETED_OK;
    if (code == MHD_REQUEST_TERMINATED_TIMEOUT_REACHED) add(metrics.IdleTimeouts);
    std::optional<std::uint64_t> bytes;
    bool cutShort = false;
    if (status == 0) {
      bool timedOut = code == MHD_REQUEST_TERMINATED_TIMEOUT_REACHED || (c != nullptr && c->HeadersTimedOut.load());
      status = timedOut ? MHD_HTTP_REQUEST_TIMEOUT : MHD_HTTP_BAD_REQUEST;
      bytes = 0;
    } else if (r.Answered) {
      if (completed || r.BodyBytes == 0) bytes = r.BodyBytes;
      cutShort = !bytes;
    }
    metrics.countRequest(metricRouteOf(r.Target), status, bytes && r.Answered ? *bytes : 0, cutShort);
    if (accessLog == nullptr) return;
    AccessEntry entry;
    entry.RemoteAddress = c != nullptr ? std::string_view(c->Address) : std::string_view();
    entry.Method = r.Method;
    entry.Target = r.Target;
    entry.Version = r.Version;
    entry.Status = status;
    entry.BodyBytes = bytes;
    entry.Referer = r.Referer ? r.Referer->c_str() : nullptr;
    entry.UserAgent = r.UserAgent ? r.UserAgent->c_str() : nullptr;
    accessLog->write(entry);
  }

  static MHD_Result handle(void* cls, MHD_Connection* connection, const char*, const char* method,
                           const char* version, const char*, size_t* uploadSize, void** context) {
    auto* self = static_cast<Impl*>(cls);
    auto* r = static_cast<Request*>(*context);
    if (r == nullptr) return MHD_NO;
    if (!r->HeadersSeen) {
      r->HeadersSeen = true;
      r->Method = method;
      r->Version = version;
      if (self->accessLog != nullptr) {
        r->Referer = headerCopy(connection, MHD_HTTP_HEADER_REFERER);
        r->UserAgent = headerCopy(connection, MHD_HTTP_HEADER_USER_AGENT);
      }
      if (Connection* c = connectionOf(connection)) c->HeaderDeadlineNs.store(0);
      // An answer queued before the library has read the body counts as
      // early: the library sends it, then closes the connection instead of
      // reading on. That is what a body (which no request here has) gets;
      // a request without one is answered at the next call, which comes
      // at once, and may keep its connection.
      if (!hasBody(connection)) return MHD_YES;
    }
    *uploadSize = 0;
    if (r->Answered) return MHD_YES;
    r->Answered = true;
    return self->answer(connection, *r);
  }

  static bool hasBody(MHD_Connection* connection) {
    const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    const char* coding = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
    return coding != nullptr || (length != nullptr && std::string_view(length) != "0");
  }

  // --- answers -----------------------------------------------------------

  // Queues a response made for this request alone, and lets go of it.
  MHD_Result queue(MHD_Connection* connection, Request& r, unsigned status, MHD_Response* response,
                   std::uint64_t bodyBytes) {
    if (response == nullptr) return MHD_NO;
    MHD_Result result = queueShared(connection, r, status, response, bodyBytes);
    MHD_destroy_response(response);
    return result;
  }

  // Queues a response kept for many requests; the library holds it until sent.
  MHD_Result queueShared(MHD_Connection* connection, Request& r, unsigned status, MHD_Response* response,
                         std::uint64_t bodyBytes) {
    if (response == nullptr) return MHD_NO;
    r.BodyBytes = r.Method == MHD_HTTP_METHOD_HEAD ? 0 : bodyBytes;
    return MHD_queue_response(connection, status, response);
  }

  MHD_Result queueEmpty(MHD_Connection* connection, Request& r, unsigned status) {
    return queue(connection, r, status, bytesResponse({}, nullptr), 0);
  }

  MHD_Result answer(MHD_Connection* connection, Request& r) {
    Route route = routeTarget(r.Target);
    if (route.Kind == Target::Unknown) return queueEmpty(connection, r, MHD_HTTP_NOT_FOUND);
    if (r.Method != MHD_HTTP_METHOD_GET && r.Method != MHD_HTTP_METHOD_HEAD) {
      MHD_Response* response = bytesResponse({}, nullptr);
      if (response != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
      return queue(connection, r, MHD_HTTP_METHOD_NOT_ALLOWED, response, 0);
    }
    if (route.Kind == Target::List) return answerList(connection, r);
    if (route.Kind == Target::Files) return answerByDigest(connection, r, route);
    return answerDownload(connection, r, route.Name);
  }

  const char* header(MHD_Connection* connection, const char* name) {
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  }

  MHD_Result answerList(MHD_Connection* connection, Request& r) {
    auto answers = currentList();
    if (answers->Status != MHD_HTTP_OK) {
      return queueShared(connection, r, answers->Status, answers->Plain, answers->PlainBytes);
    }
    const ListDocument& doc = *answers->Doc;
    const char* encodings = header(connection, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    bool gzip = answers->Gzip != nullptr && encodings != nullptr && acceptsGzip(encodings);
    const std::string& tag = gzip ? doc.GzipTag : doc.Tag;
    if (const char* ifNoneMatch = header(connection, MHD_HTTP_HEADER_IF_NONE_MATCH);
        ifNoneMatch != nullptr && noneMatchHits(ifNoneMatch, tag)) {
      MHD_Response* response = bytesResponse({}, nullptr);
      if (response != nullptr) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, tag.c_str());
        MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, listCacheControl.c_str());
        addSignature(response, doc);
      }
      return queue(connection, r, MHD_HTTP_NOT_MODIFIED, response, 0);
    }
    return queueShared(connection, r, MHD_HTTP_OK, gzip ? answers->Gzip : answers->Plain,
                       gzip ? answers->GzipBytes : answers->PlainBytes);
  }

  MHD_Result answerDownload(MHD_Connection* connection, Request& r, const std::string& name) {
    if (!options.RedirectBase.empty()) return redirectDownload(connection, r, name);
    auto opened = folders.openRegular(joinPath(options.Folder, name));
    if (!opened) return queueEmpty(connection, r, MHD_HTTP_NOT_FOUND);
    // Answered by a name whose bytes can change: a cache asks again each time.
    const std::string tag = fileTag(opened->Stamp);
    return answerFile(connection, r, std::move(*opened), tag, "no-cache", nullptr);
  }

  MHD_Result redirectDownload(MHD_Connection* connection, Request& r, const std::string& name) {
    std::string_view hash;
    if (redirectNamesDigest(options.RedirectBase)) {
      // Only a listed file has a digest to name.
      auto answers = currentList();
      auto found = answers->PublishedDigest.find(name);
      if (found == answers->PublishedDigest.end()) return queueEmpty(connection, r, MHD_HTTP_NOT_FOUND);
      hash = found->second;
    }
    MHD_Response* response = bytesResponse({}, nullptr);
    if (response != nullptr) {
      std::string location = redirectLocation(options.RedirectBase, name, hash);
      MHD_add_response_header(response, MHD_HTTP_HEADER_LOCATION, location.c_str());
      MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, listCacheControl.c_str());
    }
    return queue(connection, r, MHD_HTTP_FOUND, response, 0);
  }

  // "/files/<digest>/<name>": the listed file of that name and digest, only
  // while it is still the version that was digested, since a cache keeps
  // what this answers under that address for a year. A digest taken while
  // the file's time was recent is not yet trusted that far: the bytes go
  // out, for a cache not to keep.
  MHD_Result answerByDigest(MHD_Connection* connection, Request& r, const Route& route) {
    auto answers = currentList();
    auto found = answers->ByDigest.find(route.Hash + "/" + route.Name);
    if (found == answers->ByDigest.end()) return notFoundByDigest(connection, r);
    const ListedFile& listed = *found->second;
    const std::string tag = "\"" + listed.Hash + "\"";
    const char* cacheControl = listed.Settled ? kImmutable : "no-store";
    if (const char* ifNoneMatch = header(connection, MHD_HTTP_HEADER_IF_NONE_MATCH);
        ifNoneMatch != nullptr && listed.Settled && noneMatchHits(ifNoneMatch, tag)) {
      MHD_Response* response = bytesResponse({}, nullptr);
      if (response != nullptr) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, tag.c_str());
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, cacheControl);
      }
      return queue(connection, r, MHD_HTTP_NOT_MODIFIED, response, 0);
    }
    auto opened = folders.openRegular(listed.Path);
    // Replaced or changed since it was digested: these are other bytes.
    if (!opened || !sameStamp(opened->Stamp, listed.Stamp)) return notFoundByDigest(connection, r);
    return answerFile(connection, r, std::move(*opened), tag, cacheControl, &listed.Stamp);
  }

  MHD_Result notFoundByDigest(MHD_Connection* connection, Request& r) {
    // The file may be listed under this digest soon (moved to the retired
    // folder, not listed yet): a cache must not keep the refusal.
    MHD_Response* response = bytesResponse({}, nullptr);
    if (response != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    return queue(connection, r, MHD_HTTP_NOT_FOUND, response, 0);
  }

  // A file read block by block for an answer by digest, or one that has no
  // descriptor to send from; see readChecked.
  struct CheckedRead {
    Impl* Server = nullptr;
    std::unique_ptr<OpenFile> Handle;
    std::optional<FileStamp> Expected;  // none: sent as it reads
    std::uint64_t Offset = 0;  // of the first byte sent
    std::uint64_t End = 0;     // past the last byte sent
  };

  // Hands out the next block only when the file still has the stamp its
  // digest was taken at after the block was read (a write in place changes
  // the time before its bytes land). Otherwise the answer ends short of its
  // length and the connection is closed, so that no cache keeps it whole.
  // Without a stamp to keep, only a failed or short read ends it so.
  static ssize_t readChecked(void* cls, std::uint64_t position, char* buffer, std::size_t max) {
    auto* c = static_cast<CheckedRead*>(cls);
    const std::uint64_t at = c->Offset + position;
    if (at >= c->End) return MHD_CONTENT_READER_END_OF_STREAM;
    Folders& folders = c->Server->folders;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(max, c->End - at));
    auto n = folders.readAt(*c->Handle, buffer, want, at);
    if (!c->Expected) {
      if (n && *n > 0) return static_cast<ssize_t>(*n);
      c->Server->note("发送中的文件无法读完，已断开：" + c->Handle->path());
      return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    auto stamp = folders.stampOf(*c->Handle);
    if (n && *n > 0 && stamp && sameStamp(*stamp, *c->Expected)) return static_cast<ssize_t>(*n);
    c->Server->note("发送中的文件已被修改，已断开：" + c->Handle->path());
    return MHD_CONTENT_READER_END_WITH_ERROR;
  }

  static void freeCheckedRead(void* cls) { delete static_cast<CheckedRead*>(cls); }

  // Answers with an opened file: whole, the range asked for (when If-Range,
  // if given, names `tag`), or 416; HEAD without the body. With `keep`, the
  // bytes are read and checked against that stamp as they go (answers by
  // digest); otherwise the library sends them from the descriptor, or reads
  // them through the folders when the file has none.
  MHD_Result answerFile(MHD_Connection* connection, Request& r, OpenedFile opened, const std::string& tag,
                        const char* cacheControl, const FileStamp* keep) {
    const std::uint64_t size = opened.Stamp.Size;
    ByteRange range;
    if (r.Method == MHD_HTTP_METHOD_GET) {
      const char* rangeHeader = header(connection, MHD_HTTP_HEADER_RANGE);
      const char* ifRange = header(connection, MHD_HTTP_HEADER_IF_RANGE);
      if (rangeHeader != nullptr && (ifRange == nullptr || ifRangeHolds(ifRange, tag))) {
        range = parseRange(rangeHeader, size);
      }
    }
    unsigned status = MHD_HTTP_OK;
    std::uint64_t length = size;
    MHD_Response* response = nullptr;
    std::string contentRange;
    std::intptr_t sendingFile = -1;
    std::uint64_t sendingEnd = 0;
    if (range.Answer == ByteRange::Unsatisfiable) {
      status = MHD_HTTP_RANGE_NOT_SATISFIABLE;
      length = 0;
      contentRange = "bytes */" + std::to_string(size);
      response = bytesResponse({}, nullptr);
      cacheControl = nullptr;
    } else if (size == 0) {
      response = bytesResponse({}, "application/octet-stream");
    } else {
      std::uint64_t offset = 0;
      if (range.Answer == ByteRange::Part) {
        status = MHD_HTTP_PARTIAL_CONTENT;
        offset = range.First;
        length = range.Last - range.First + 1;
        contentRange = "bytes " + std::to_string(range.First) + "-" + std::to_string(range.Last) + "/" +
                       std::to_string(size);
      }
      File* system = opened.Handle->systemFile();
      if (keep != nullptr || system == nullptr) {
        std::optional<FileStamp> expected;
        if (keep != nullptr) expected = *keep;
        auto* read = new CheckedRead{this, std::move(opened.Handle), expected, offset, offset + length};
        response = MHD_create_response_from_callback(length, kCheckedBlock, &Impl::readChecked, read,
                                                     &Impl::freeCheckedRead);
        if (response == nullptr) delete read;
      } else {
        // The library sends from the descriptor (sendfile) and closes it
        // with the response; a file replaced meanwhile goes out as it was
        // opened.
        int fd = static_cast<int>(system->native());
        response = MHD_create_response_from_fd_at_offset64(length, fd, offset);
        if (response != nullptr) {
          sendingFile = system->release();
          sendingEnd = offset + length;
        }
      }
      if (response != nullptr) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/octet-stream");
      }
    }
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
    MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, tag.c_str());
    if (cacheControl != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, cacheControl);
    if (!contentRange.empty()) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE, contentRange.c_str());
    if (sendingFile < 0) return queue(connection, r, status, response, length);
    r.FileAnswer = response;
    if (Connection* c = connectionOf(connection)) {
      std::lock_guard lock(connectionsMutex);
      c->SendingFile = sendingFile;
      c->SendingEnd = sendingEnd;
    }
    return queueShared(connection, r, status, response, length);
  }

  // --- the metrics listener -------------------------------------------------

  static MHD_Result handleMetrics(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                  const char*, const char*, size_t* uploadSize, void** context) {
    auto* self = static_cast<Impl*>(cls);
    // The first call brings the headers only; a body, if any, is let go.
    static int headersSeen;
    if (*context == nullptr) {
      *context = &headersSeen;
      return MHD_YES;
    }
    *uploadSize = 0;
    MHD_Response* response = nullptr;
    unsigned status = MHD_HTTP_OK;
    std::string_view m(method);
    if (std::string_view(url) != "/metrics") {
      status = MHD_HTTP_NOT_FOUND;
      response = bytesResponse({}, nullptr);
    } else if (m != MHD_HTTP_METHOD_GET && m != MHD_HTTP_METHOD_HEAD) {
      status = MHD_HTTP_METHOD_NOT_ALLOWED;
      response = bytesResponse({}, nullptr);
      if (response != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    } else {
      auto figures = processFigures();
      response = bytesResponse(metricsPage(self->metrics, figures ? &*figures : nullptr), kMetricsContentType);
    }
    if (response == nullptr) return MHD_NO;
    MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
  }

  // --- the sweep thread ----------------------------------------------------

  void sweep() {
    // The first refusal is logged at once, later ones at most every interval.
    const std::int64_t refusedLogIntervalNs = std::chrono::nanoseconds(kRefusedLogInterval).count();
    std::int64_t lastRefusedLogNs = clock.steadyNs() - refusedLogIntervalNs;
    auto noteRefused = [&] {
      std::uint64_t n = refused.exchange(0);
      if (n == 0) return;
      lastRefusedLogNs = clock.steadyNs();
      note("连接数已达上限 " + std::to_string(connectionCap) + "，已拒绝 " + std::to_string(n) + " 个新连接");
    };
    std::unique_lock stopLock(stopMutex);
    while (!stopSignal.wait_for(stopLock, kSweepInterval, [&] { return stopRequested; })) {
      stopLock.unlock();
      std::vector<std::string> dropped;
      std::int64_t now = clock.steadyNs();
      {
        std::lock_guard lock(connectionsMutex);
        for (Connection* c : connections) {
          std::int64_t deadline = c->HeaderDeadlineNs.load();
          if (deadline != 0 && now > deadline) {
            c->HeaderDeadlineNs.store(0);
            c->HeadersTimedOut.store(true);
            add(metrics.HeaderTimeouts);
            shutdownSocket(c->Socket);
            dropped.push_back(c->Peer + " 未在时限内发来请求头，已断开");
          }
          // A file cut short in place can no longer fill the length
          // announced; the library would wait for the rest until the idle
          // limit, so the connection ends now.
          if (c->SendingFile >= 0 && folders.openFileSize(c->SendingFile) < c->SendingEnd) {
            c->SendingFile = -1;
            shutdownSocket(c->Socket);
            dropped.push_back(c->Peer + " 发送中的文件被截短，已断开");
          }
        }
      }
      for (const auto& line : dropped) note(line);
      if (clock.steadyNs() - lastRefusedLogNs >= refusedLogIntervalNs) noteRefused();
      stopLock.lock();
    }
    stopLock.unlock();
    noteRefused();
  }
};

Publisher::Publisher(Options options, LogSink log, std::shared_ptr<const ListSigning> signing, AccessLog* accessLog,
                     ListWatch listWatch, Folders& folders, Clock& clock)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(log), std::move(signing), accessLog,
                                   std::move(listWatch), folders, clock)) {}

Publisher::~Publisher() { stop(); }

Result<int> Publisher::bind() {
  const auto& o = impl_->options;
  auto socket = openListenSocket(o.ListenHost, o.ListenPort);
  if (!socket) {
    return fail("无法监听 " + hostForAddress(o.ListenHost) + ":" + std::to_string(o.ListenPort) + " - " +
                socket.error().message);
  }
  impl_->listen = *socket;
  if (o.MetricsPort >= 0) {
    auto metrics = openListenSocket(o.MetricsHost, o.MetricsPort);
    if (!metrics) {
      return fail("无法监听 " + hostForAddress(o.MetricsHost) + ":" + std::to_string(o.MetricsPort) + " - " +
                  metrics.error().message);
    }
    impl_->metricsListen = *metrics;
  }
  return socket->Port;
}

int Publisher::metricsPort() const { return impl_->options.MetricsPort >= 0 ? impl_->metricsListen.Port : -1; }

Status Publisher::run() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.stopMutex);
    if (s.stopRequested) return Ok{};
  }
  if (s.connectionCap < s.options.MaxConnections) {
    s.note("打开文件数上限为 " + std::to_string(openFileLimit()) + "，连接数上限降为 " + std::to_string(s.connectionCap) +
           "（每个连接最多占用两个文件描述符）");
  }
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // The library divides its own connection limit among its loops and stops
  // accepting (rather than refusing) at it; the accept policy refuses at the
  // cap instead, so the library's limit is set where no loop reaches it.
  unsigned libraryLimit = static_cast<unsigned>(s.connectionCap) * cores + cores;
  s.daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC, 0, &Impl::acceptPolicy, &s, &Impl::handle, &s,
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(s.listen.Socket),
      MHD_OPTION_THREAD_POOL_SIZE, cores > 1 ? cores : 0u,
      MHD_OPTION_CONNECTION_LIMIT, libraryLimit,
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(s.options.IdleTimeoutSeconds),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::connectionEvent, &s,
      MHD_OPTION_URI_LOG_CALLBACK, &Impl::requestStarted, &s,
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::requestEnded, &s,
      MHD_OPTION_END);
  if (s.daemon == nullptr) return fail("服务无法启动（libmicrohttpd）");
  s.listen.Socket = -1;
  if (s.metricsListen.Socket >= 0) {
    s.metricsDaemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC, 0, nullptr, nullptr, &Impl::handleMetrics, &s,
        MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(s.metricsListen.Socket),
        MHD_OPTION_CONNECTION_LIMIT, kMetricsConnections,
        MHD_OPTION_CONNECTION_TIMEOUT, kMetricsTimeoutSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_END);
    if (s.metricsDaemon == nullptr) {
      MHD_stop_daemon(s.daemon);
      s.daemon = nullptr;
      return fail("指标服务无法启动（libmicrohttpd）");
    }
    s.metricsListen.Socket = -1;
  }
  s.keeper.start();
  std::thread sweeper([&s] { s.sweep(); });
  {
    std::unique_lock lock(s.stopMutex);
    s.stopSignal.wait(lock, [&] { return s.stopRequested; });
  }
  sweeper.join();
  if (s.metricsDaemon != nullptr) MHD_stop_daemon(s.metricsDaemon);
  s.metricsDaemon = nullptr;
  MHD_stop_daemon(s.daemon);
  s.daemon = nullptr;
  s.keeper.stop();
  return Ok{};
}

void Publisher::stop() {
  {
    std::lock_guard lock(impl_->stopMutex);
    impl_->stopRequested = true;
  }
  impl_->stopSignal.notify_all();
}

}  // namespace quorvel::server
