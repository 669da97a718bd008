#include "server/server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "common/names.h"
#include "common/path.h"
#include "server/catalog.h"
#include "server/platform.h"
#include "sync/mod_list.h"

namespace quorvel::server {
namespace {

// The name as one segment of a URL path, for a static host: the query form's
// escaping, except that a space is %20 (a "+" in a path is a plus sign). The
// query form writes a real "+" as %2B, so every "+" in it stands for a space.
std::string escapedPathSegment(std::string_view name) {
  std::string escaped;
  for (char c : sync::escapedModName(name)) {
    if (c == '+') {
      escaped += "%20";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// Download bodies are read and sent in pieces of this size.
constexpr std::size_t kSendChunk = 256 * 1024;

// The body bytes a streamed download has sent. Each request is answered, and
// then logged, on one pool thread, so the count lives with the thread.
struct StreamCount {
  bool Streamed = false;
  std::uint64_t Bytes = 0;
};
thread_local StreamCount streamCount;

// Control bytes in the request line would otherwise reach the terminal.
std::string printable(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

struct Publisher::Impl {
  Options options;
  LogSink log;
  Catalog published;
  std::unique_ptr<Catalog> retired;
  httplib::Server http;
  std::mutex stopMutex;
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> runEnded{false};
  std::intptr_t listenSocket = -1;

  Impl(Options o, LogSink l)
      : options(std::move(o)), log(std::move(l)), published(options.Folder, log) {
    if (!options.RetiredFolder.empty()) retired = std::make_unique<Catalog>(options.RetiredFolder, log);
  }

  void note(const std::string& line) {
    if (log) log(line);
  }

  void answerList(httplib::Response& res) {
    ModList list;
    auto mods = published.scan();
    if (!mods) {
      note("无法读取发布文件夹 - " + mods.error().message);
      res.status = 500;
      res.set_content("无法读取发布文件夹\n", "text/plain; charset=utf-8");
      return;
    }
    list.Mods = std::move(*mods);
    if (retired) {
      auto old = retired->scan();
      if (!old) {
        note("无法读取停用文件夹 - " + old.error().message);
        res.status = 500;
        res.set_content("无法读取停用文件夹\n", "text/plain; charset=utf-8");
        return;
      }
      for (auto& mod : *old) list.Delete[mod.Name] = std::move(mod.Hash);
    }
    // The library compresses it when the request offers an encoding.
    res.set_content(sync::modListJson(list), "application/json");
  }

  void answerDownload(const httplib::Request& req, httplib::Response& res) {
    res.status = 404;
    if (req.get_param_value_count("file") != 1) return;
    std::string name = req.get_param_value("file");
    if (!isPlainFileName(name)) return;
    if (!options.RedirectBase.empty()) {
      res.set_redirect(options.RedirectBase + escapedPathSegment(name), 302);
      return;
    }
    auto opened = openRegularFile(joinPath(options.Folder, name));
    if (!opened) return;
    auto file = std::make_shared<File>(std::move(opened->Handle));
    auto size = static_cast<std::size_t>(opened->Stamp.Size);
    res.status = 200;
    if (size == 0) {
      // The library sends no length for an empty provider.
      res.set_content("", "application/octet-stream");
      return;
    }
    streamCount = StreamCount{true, 0};
    res.set_content_provider(
        size, "application/octet-stream",
        [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          thread_local std::unique_ptr<char[]> buffer(new char[kSendChunk]);
          auto n = readAt(*file, buffer.get(), std::min(length, kSendChunk), offset);
          // A file that shrank or failed mid-way ends the connection rather
          // than sending fewer bytes than the length announced.
          if (!n || *n == 0) return false;
          if (!sink.write(buffer.get(), *n)) return false;
          streamCount.Bytes += *n;
          return true;
        });
  }

  void logRequest(const httplib::Request& req, const httplib::Response& res) {
    std::uint64_t bytes = streamCount.Streamed ? streamCount.Bytes : res.body.size();
    // A request the library refuses before routing is logged on this thread too.
    streamCount = StreamCount{};
    // The library fills in the peer only for requests it could parse.
    std::string peer = req.remote_addr.empty() ? "-" : hostForAddress(req.remote_addr) + ":" + std::to_string(req.remote_port);
    note(peer + " \"" + printable(req.method) + " " +
         printable(req.target) + "\" " + std::to_string(res.status) + " " + std::to_string(bytes));
  }
};

Publisher::Publisher(Options options, LogSink log)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(log))) {
  auto& http = impl_->http;
  Impl* impl = impl_.get();
  http.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  // The library's own defaults let a second server share the port.
  http.set_socket_options([impl](socket_t sock) {
    setListenSocketOptions(sock);
    impl->listenSocket = sock;
  });
  http.set_keep_alive_max_count(1000);
  // Headers and body leave in separate writes; with Nagle's algorithm the
  // body of every response after the first on a connection waited for the
  // client's delayed acknowledgement (about 40 ms on Linux).
  http.set_tcp_nodelay(true);
  http.set_write_timeout(60);
  http.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    streamCount = StreamCount{};
    return httplib::Server::HandlerResponse::Unhandled;
  });
  http.Get("/list", [impl](const httplib::Request&, httplib::Response& res) { impl->answerList(res); });
  http.Get("/download", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->answerDownload(req, res);
  });
  http.set_logger([impl](const httplib::Request& req, const httplib::Response& res) {
    impl->logRequest(req, res);
  });
}

Publisher::~Publisher() = default;

Result<int> Publisher::bind() {
  const auto& o = impl_->options;
  int port = o.ListenPort == 0 ? impl_->http.bind_to_any_port(o.ListenHost)
                               : (impl_->http.bind_to_port(o.ListenHost, o.ListenPort) ? o.ListenPort : -1);
  if (port >= 0) widenListenBacklog(impl_->listenSocket);
  if (port < 0) {
    return fail("无法监听 " + hostForAddress(o.ListenHost) + ":" + std::to_string(o.ListenPort) +
                "（地址无效，或端口已被占用）");
  }
  return port;
}

Status Publisher::run() {
  Status result = Ok{};
  if (!impl_->stopRequested.load() && !impl_->http.listen_after_bind() && !impl_->stopRequested.load()) {
    result = fail("服务意外停止");
  }
  impl_->runEnded.store(true);
  return result;
}

void Publisher::stop() {
  std::lock_guard lock(impl_->stopMutex);
  if (impl_->stopRequested.exchange(true)) return;
  // The library ignores a stop that comes before it runs, so wait for either.
  while (!impl_->http.is_running() && !impl_->runEnded.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (impl_->http.is_running()) impl_->http.stop();
}

}  // namespace quorvel::server
