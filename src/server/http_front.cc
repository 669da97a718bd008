// http_front.cc
//
// The players' listener on libmicrohttpd: its event loops (one per core,
// epoll) own the connections and call the callbacks below on their own
// threads, which read a request, have it answered (answer.h) and turn the
// answer into a response. What those callbacks share: the list answers,
// swapped whole under listMutex; the Connections table, which the sweep
// thread reads too; and the counts of Metrics. A second daemon, with one
// thread, serves /metrics when it is asked for, with a Connections table of
// its own (the players' header time, a cap of its own at which a new
// connection ends the one that waits longest for its headers), so that slow
// connections keep neither the players nor the monitoring out.
#include "server/http_front.h"

#include <microhttpd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "server/accounting.h"
#include "server/answer.h"
#include "server/connections.h"
#include "server/listen_socket.h"
#include "server/metrics.h"
#include "server/request.h"
#include "server/service.h"

namespace quorvel::server {
namespace {

// Each connection's share of memory for its request headers and the
// response headers; headers that do not fit are answered with 431.
constexpr std::size_t kConnectionMemory = 16 * 1024;

// Blocks a file named by its digest (or without a descriptor) is read in.
constexpr std::size_t kCheckedBlock = 64 * 1024;

// How often the sweep looks for connections past their header time.
constexpr auto kSweepInterval = std::chrono::milliseconds(200);

// The metrics listener's own limits: a monitoring system or two.
constexpr int kMetricsConnections = 32;
constexpr unsigned kMetricsTimeoutSeconds = 10;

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
  // A file answer sent from its descriptor, held until the request ends so
  // that the descriptor (which the library closes with it) stays this
  // file's while the sweep looks at it.
  MHD_Response* FileAnswer = nullptr;
};

MHD_Response* bytesResponse(std::string_view bytes) {
  return MHD_create_response_from_buffer(bytes.size(), const_cast<char*>(bytes.data()), MHD_RESPMEM_MUST_COPY);
}

void addHeaders(MHD_Response* response, const std::vector<Header>& headers) {
  for (const Header& h : headers) MHD_add_response_header(response, std::string(h.Name).c_str(), h.Value.c_str());
}

// The response of an answer whose body is bytes.
MHD_Response* bytesAnswerResponse(const Answer& answer) {
  const Body& body = answer.Content;
  MHD_Response* response = bytesResponse(body.Is == Body::Shared ? body.SharedBytes : std::string_view(body.Own));
  if (response != nullptr) addHeaders(response, answer.Headers);
  return response;
}

// The answers to "GET /list" for one document, made once from the
// builder's own answers to a plain and a gzip GET and queued on every
// request whose answer is one of them (the library counts their users).
// For one document, an answer whose body is the list's own bytes is always
// the same answer (a step that changes it changes its body too), so those
// bytes tell which it is.
class ListResponses {
 public:
  ListResponses(std::shared_ptr<const ServedList> served, const AnswerOptions& options, Folders& files)
      : served_(std::move(served)) {
    const Serving serving{served_, options, files};
    using Encodings = std::optional<std::string_view>;
    for (Encodings encodings : {Encodings(), Encodings("gzip")}) {
      Answer answer = answerFor(Asked{"GET", "/list", encodings, {}, {}, {}}, serving);
      const std::string_view bytes = answer.Content.SharedBytes;
      if (answer.Content.Is != Body::Shared || preparedFor(answer.Content) != nullptr) continue;
      if (MHD_Response* response = bytesAnswerResponse(answer)) prepared_[count_++] = {bytes, response};
    }
  }
  ~ListResponses() {
    for (std::size_t i = 0; i < count_; ++i) MHD_destroy_response(prepared_[i].Response);
  }
  ListResponses(const ListResponses&) = delete;
  ListResponses& operator=(const ListResponses&) = delete;

  const std::shared_ptr<const ServedList>& served() const { return served_; }

  // The response made for an answer with these very bytes; nullptr for any other.
  MHD_Response* preparedFor(const Body& body) const {
    for (std::size_t i = 0; i < count_; ++i) {
      const std::string_view bytes = prepared_[i].Bytes;
      if (body.SharedBytes.data() == bytes.data() && body.SharedBytes.size() == bytes.size()) {
        return prepared_[i].Response;
      }
    }
    return nullptr;
  }

 private:
  struct Prepared {
    std::string_view Bytes;
    MHD_Response* Response = nullptr;
  };
  std::shared_ptr<const ServedList> served_;
  std::array<Prepared, 2> prepared_{};
  std::size_t count_ = 0;
};

std::optional<std::string> headerCopy(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string_view> headerView(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

RequestEnding endingOf(MHD_RequestTerminationCode code) {
  switch (code) {
    case MHD_REQUEST_TERMINATED_COMPLETED_OK: return RequestEnding::Completed;
    case MHD_REQUEST_TERMINATED_TIMEOUT_REACHED: return RequestEnding::TimedOut;
    default: return RequestEnding::Other;
  }
}

}  // namespace

struct HttpFront::Impl {
  Options options;
  LogSink log;
  Folders& folders;
  Clock& clock;
  AnswerOptions answerOptions;
  AccessLog* accessLog;  // nullptr: none
  ListWatch listWatch;
  Metrics metrics;  // before the keeper and the connections, which count into it
  Connections connections;
  // The metrics listener's counts, which its page does not show: the
  // players' connections are what it counts.
  Gauge metricsOpen{0};
  Counter metricsRefused{0};
  Counter metricsHeaderTimeouts{0};
  Counter metricsIdleTimeouts{0};
  Connections metricsConnections;
  ListKeeper keeper;

  std::mutex listMutex;
  std::shared_ptr<const ListResponses> list;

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
        answerOptions(server::answerOptions(options)),
        accessLog(a),
        listWatch(std::move(w)),
        connections(ConnectionLimits{connectionCapFor(options.MaxConnections, openFileLimit()),
                                     std::int64_t{options.HeaderTimeoutSeconds} * 1'000'000'000,
                                     std::int64_t{options.IdleTimeoutSeconds} * 1'000'000'000},
                    playerCounts(metrics), log, folders, clock, shutdownSocket),
        metricsConnections(
            ConnectionLimits{kMetricsConnections, std::int64_t{options.HeaderTimeoutSeconds} * 1'000'000'000,
                             std::int64_t{kMetricsTimeoutSeconds} * 1'000'000'000, true, "指标端口"},
            ConnectionCounts{metricsOpen, metricsRefused, metricsHeaderTimeouts, metricsIdleTimeouts}, log, folders,
            clock, shutdownSocket),
        keeper(
            options.Folder, options.RetiredFolder, options.SettleSeconds, log,
            [this](std::shared_ptr<const ListDocument> doc) {
              setList(doc);
              // Told once the document is the one answered.
              if (listWatch) listWatch(*doc);
            },
            std::move(signing), &metrics, folders, clock, options.DigestCache) {
    if (!options.ClientFiles.empty()) keeper.announceClients(options.ClientFiles);
    setList(std::make_shared<const ListDocument>());
  }

  ~Impl() {
    if (listen.Socket >= 0) closeSocket(listen.Socket);
    if (metricsListen.Socket >= 0) closeSocket(metricsListen.Socket);
  }

  void note(const std::string& line) {
    if (log) log(line);
  }

  void setList(std::shared_ptr<const ListDocument> doc) {
    auto responses = std::make_shared<const ListResponses>(servedList(std::move(doc)), answerOptions, folders);
    std::lock_guard lock(listMutex);
    list = std::move(responses);
  }

  std::shared_ptr<const ListResponses> currentList() {
    std::lock_guard lock(listMutex);
    return list;
  }

  // --- the library's callbacks, on its threads ---------------------------

  // Of either listener: `cls` is its Connections table.
  static MHD_Result acceptPolicy(void* cls, const struct sockaddr*, socklen_t) {
    return static_cast<Connections*>(cls)->admit() ? MHD_YES : MHD_NO;
  }

  // Of either listener: `cls` is its Connections table.
  static void connectionEvent(void* cls, MHD_Connection* connection, void** context,
                              MHD_ConnectionNotificationCode code) {
    auto* table = static_cast<Connections*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      std::intptr_t socket = -1;
      std::string peer;
      std::string address;
      if (const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
        socket = info->connect_fd;
      }
      if (const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
        peer = socketAddressText(info->client_addr);
        address = socketHostText(info->client_addr);
      }
      *context = table->opened(socket, std::move(peer), std::move(address));
    } else {
      auto* c = static_cast<Connection*>(*context);
      if (c == nullptr) return;
      table->closed(c);
      *context = nullptr;
    }
  }

  static Connection* connectionOf(MHD_Connection* connection) {
    const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info == nullptr ? nullptr : static_cast<Connection*>(info->socket_context);
  }

  static void* requestStarted(void* cls, const char* uri, MHD_Connection* connection) {
    auto* self = static_cast<Impl*>(cls);
    auto* r = new Request;
    r->Target = uri;
    if (Connection* c = connectionOf(connection)) self->connections.requestStarted(*c);
    return r;
  }

  static void requestEnded(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode code) {
    auto* self = static_cast<Impl*>(cls);
    auto* r = static_cast<Request*>(*context);
    *context = nullptr;
    if (r == nullptr) return;
    Connection* c = connectionOf(connection);
    RequestEnd end;
    if (const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_HTTP_STATUS)) {
      end.Status = info->http_status;
    }
    end.Answered = r->Answered;
    end.BodyBytes = r->BodyBytes;
    end.Ending = endingOf(code);
    end.HeadersTimedOut = c != nullptr && c->HeadersTimedOut.load();
    RequestLine line;
    line.RemoteAddress = c != nullptr ? std::string_view(c->Address) : std::string_view();
    line.Method = r->Method;
    line.Target = r->Target;
    line.Version = r->Version;
    line.Referer = r->Referer ? r->Referer->c_str() : nullptr;
    line.UserAgent = r->UserAgent ? r->UserAgent->c_str() : nullptr;
    recordRequest(tallyRequest(end), line, self->metrics, self->accessLog);
    if (c != nullptr) self->connections.requestEnded(*c);
    if (r->FileAnswer != nullptr) {
      if (c != nullptr) self->connections.sendingDone(*c);
      MHD_destroy_response(r->FileAnswer);
    }
    delete r;
  }

  static MHD_Result handle(void* cls, MHD_Connection* connection, const char*, const char* method, const char* version,
                           const char*, size_t* uploadSize, void** context) {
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
      if (Connection* c = connectionOf(connection)) self->connections.headersIn(*c);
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

  MHD_Result answer(MHD_Connection* connection, Request& r) {
    auto responses = currentList();
    const Asked asked{r.Method,
                      r.Target,
                      headerView(connection, MHD_HTTP_HEADER_ACCEPT_ENCODING),
                      headerView(connection, MHD_HTTP_HEADER_IF_NONE_MATCH),
                      headerView(connection, MHD_HTTP_HEADER_RANGE),
                      headerView(connection, MHD_HTTP_HEADER_IF_RANGE)};
    Answer answer = answerFor(asked, Serving{responses->served(), answerOptions, folders});
    return respond(connection, r, answer, *responses);
  }

  // Queues the response for `answer`: the list's own when it is one of
  // them, else one made for this request alone.
  MHD_Result respond(MHD_Connection* connection, Request& r, Answer& answer, const ListResponses& responses) {
    const std::uint64_t length = answer.Content.length();
    switch (answer.Content.Is) {
      case Body::Shared:
        if (MHD_Response* prepared = responses.preparedFor(answer.Content)) {
          return queueShared(connection, r, answer.Status, prepared, length);
        }
        [[fallthrough]];
      case Body::Bytes: return queue(connection, r, answer.Status, bytesAnswerResponse(answer), length);
      case Body::File: break;
    }
    return respondWithFile(connection, r, answer);
  }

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

  // A file read block by block for an answer by digest, or one that has no
  // descriptor to send from; see readChecked.
  struct CheckedRead {
    Impl* Front = nullptr;
    std::unique_ptr<OpenFile> Handle;
    std::optional<FileStamp> Expected;  // none: sent as it reads
    std::uint64_t Offset = 0;           // of the first byte sent
    std::uint64_t End = 0;              // past the last byte sent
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
    Folders& folders = c->Front->folders;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(max, c->End - at));
    auto n = folders.readAt(*c->Handle, buffer, want, at);
    if (!c->Expected) {
      if (n && *n > 0) return static_cast<ssize_t>(*n);
      c->Front->note("发送中的文件无法读完，已断开：" + c->Handle->path());
      return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    auto stamp = folders.stampOf(*c->Handle);
    if (n && *n > 0 && stamp && sameStamp(*stamp, *c->Expected)) return static_cast<ssize_t>(*n);
    c->Front->note("发送中的文件已被修改，已断开：" + c->Handle->path());
    return MHD_CONTENT_READER_END_WITH_ERROR;
  }

  static void freeCheckedRead(void* cls) { delete static_cast<CheckedRead*>(cls); }

  // A file answer: an empty file as no bytes; one to check against its
  // stamp, or one without a descriptor, read through the folders; any other
  // sent by the library from its descriptor.
  MHD_Result respondWithFile(MHD_Connection* connection, Request& r, Answer& answer) {
    FileBody& part = answer.Content.Part;
    MHD_Response* response = nullptr;
    std::intptr_t sendingFile = -1;
    File* system = part.Handle->systemFile();
    if (part.Length == 0) {
      response = bytesResponse({});
    } else if (part.Digested || system == nullptr) {
      auto* read = new CheckedRead{this, std::move(part.Handle), part.Digested, part.Offset, part.Offset + part.Length};
      response = MHD_create_response_from_callback(part.Length, kCheckedBlock, &Impl::readChecked, read,
                                                   &Impl::freeCheckedRead);
      if (response == nullptr) delete read;
    } else {
      // The library sends from the descriptor (sendfile) and closes it with
      // the response; a file replaced meanwhile goes out as it was opened.
      int fd = static_cast<int>(system->native());
      response = MHD_create_response_from_fd_at_offset64(part.Length, fd, part.Offset);
      if (response != nullptr) sendingFile = system->release();
    }
    if (response == nullptr) return MHD_NO;
    addHeaders(response, answer.Headers);
    if (sendingFile < 0) return queue(connection, r, answer.Status, response, part.Length);
    r.FileAnswer = response;
    if (Connection* c = connectionOf(connection)) connections.sending(*c, sendingFile, part.Offset + part.Length);
    return queueShared(connection, r, answer.Status, response, part.Length);
  }

  // --- the metrics listener -------------------------------------------------

  // One request to the metrics listener, from its request line on.
  struct MetricsRequest {
    bool HeadersSeen = false;
  };

  static void* metricsRequestStarted(void* cls, const char*, MHD_Connection* connection) {
    auto* self = static_cast<Impl*>(cls);
    if (Connection* c = connectionOf(connection)) self->metricsConnections.requestStarted(*c);
    return new MetricsRequest;
  }

  static void metricsRequestEnded(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode) {
    auto* self = static_cast<Impl*>(cls);
    delete static_cast<MetricsRequest*>(*context);
    *context = nullptr;
    if (Connection* c = connectionOf(connection)) self->metricsConnections.requestEnded(*c);
  }

  static MHD_Result handleMetrics(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                  const char*, const char*, size_t* uploadSize, void** context) {
    auto* self = static_cast<Impl*>(cls);
    auto* r = static_cast<MetricsRequest*>(*context);
    if (r == nullptr) return MHD_NO;
    // The first call brings the headers only; a body, if any, is let go.
    if (!r->HeadersSeen) {
      r->HeadersSeen = true;
      if (Connection* c = connectionOf(connection)) self->metricsConnections.headersIn(*c);
      return MHD_YES;
    }
    *uploadSize = 0;
    const Answer answer = metricsAnswer(Asked{method, url, {}, {}, {}, {}}, [self] {
      auto figures = processFigures();
      return metricsPage(self->metrics, figures ? &*figures : nullptr);
    });
    MHD_Response* response = bytesAnswerResponse(answer);
    if (response == nullptr) return MHD_NO;
    MHD_Result queued = MHD_queue_response(connection, answer.Status, response);
    MHD_destroy_response(response);
    return queued;
  }

  // --- the sweep thread ----------------------------------------------------

  void sweep() {
    std::unique_lock stopLock(stopMutex);
    while (!stopSignal.wait_for(stopLock, kSweepInterval, [&] { return stopRequested; })) {
      stopLock.unlock();
      connections.sweep();
      metricsConnections.sweep();
      stopLock.lock();
    }
    stopLock.unlock();
    connections.finish();
    metricsConnections.finish();
  }
};

HttpFront::HttpFront(Options options, LogSink log, std::shared_ptr<const ListSigning> signing, AccessLog* accessLog,
                     ListWatch listWatch, Folders& folders, Clock& clock)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(log), std::move(signing), accessLog,
                                   std::move(listWatch), folders, clock)) {}

HttpFront::~HttpFront() { stop(); }

Result<int> HttpFront::bind() {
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

int HttpFront::metricsPort() const { return impl_->options.MetricsPort >= 0 ? impl_->metricsListen.Port : -1; }

Status HttpFront::run() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.stopMutex);
    if (s.stopRequested) return Ok{};
  }
  const int cap = s.connections.cap();
  if (cap < s.options.MaxConnections) {
    s.note("打开文件数上限为 " + std::to_string(openFileLimit()) + "，连接数上限降为 " + std::to_string(cap) +
           "（每个连接最多占用两个文件描述符）");
  }
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // The library divides its own connection limit among its loops and stops
  // accepting (rather than refusing) at it; the accept policy refuses at the
  // cap instead, so the library's limit is set where no loop reaches it.
  unsigned libraryLimit = static_cast<unsigned>(cap) * cores + cores;
  // One option and its values a line.
  // clang-format off
  s.daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC, 0, &Impl::acceptPolicy, &s.connections, &Impl::handle, &s,
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(s.listen.Socket),
      MHD_OPTION_THREAD_POOL_SIZE, cores > 1 ? cores : 0u,
      MHD_OPTION_CONNECTION_LIMIT, libraryLimit,
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(s.options.IdleTimeoutSeconds),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::connectionEvent, &s.connections,
      MHD_OPTION_URI_LOG_CALLBACK, &Impl::requestStarted, &s,
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::requestEnded, &s,
      MHD_OPTION_END);
  // clang-format on
  if (s.daemon == nullptr) return fail("服务无法启动（libmicrohttpd）");
  s.listen.Socket = -1;
  if (s.metricsListen.Socket >= 0) {
    // As for the players' listener, the accept policy keeps the cap; the
    // library's limit leaves room for the connections ended to make room
    // until it has closed them.
    const unsigned metricsLibraryLimit = 2 * kMetricsConnections;
    // clang-format off
    s.metricsDaemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC, 0, &Impl::acceptPolicy, &s.metricsConnections,
        &Impl::handleMetrics, &s,
        MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(s.metricsListen.Socket),
        MHD_OPTION_CONNECTION_LIMIT, metricsLibraryLimit,
        MHD_OPTION_CONNECTION_TIMEOUT, kMetricsTimeoutSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_NOTIFY_CONNECTION, &Impl::connectionEvent, &s.metricsConnections,
        MHD_OPTION_URI_LOG_CALLBACK, &Impl::metricsRequestStarted, &s,
        MHD_OPTION_NOTIFY_COMPLETED, &Impl::metricsRequestEnded, &s,
        MHD_OPTION_END);
    // clang-format on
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

void HttpFront::stop() {
  {
    std::lock_guard lock(impl_->stopMutex);
    impl_->stopRequested = true;
  }
  impl_->stopSignal.notify_all();
}

}  // namespace quorvel::server
