// Tests of the libcurl client against mod_server.py run as a child process.
#include "sync/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/time.h>

#include <atomic>
#include <thread>

#include "common/sha256.h"
#include "mod_server_process.h"
#include "wire/mod_list.h"

namespace quorvel::sync {
namespace {

using quorvel::testing::closedPort;
using quorvel::testing::generatedBody;
using quorvel::testing::ModServerProcess;
using quorvel::testing::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Everything a transfer told its handlers, in order.
struct Recorded {
  std::vector<std::string> events;  // "response 200 OK", "body"
  std::string body;
  std::optional<std::uint64_t> length;  // as handed to onResponse
  HttpOutcome outcome;
};

Recorded fetch(HttpClient& client, const std::string& url) {
  Recorded r;
  HttpHandlers h;
  h.onResponse = [&r](const HttpStatus& s) -> Status {
    r.events.push_back("response " + std::to_string(s.Code) + " " + s.Reason);
    r.length = s.Length;
    return Ok{};
  };
  h.onBody = [&r](std::string_view chunk) -> Status {
    if (r.events.empty() || r.events.back() != "body") r.events.push_back("body");
    r.body.append(chunk);
    return Ok{};
  };
  r.outcome = client.get(url, h);
  return r;
}

TEST(HttpClient, FinalResponseAnnouncedOnceBeforeItsBody) {
  ModServerProcess server({
      {"/moved", {{"redirects", 3}, {"to", "/missing"}}},
      {"/missing", {{"status", 404}, {"body", "gone"}}},
      {"/empty", {{"status", 204}}},
  });
  auto client = createHttpClient();

  auto moved = fetch(*client, server.url() + "/moved");
  EXPECT_TRUE(moved.outcome.Responded);
  EXPECT_FALSE(moved.outcome.Failure) << moved.outcome.Failure->message;
  EXPECT_EQ(moved.outcome.Status.Code, 404);
  EXPECT_EQ(moved.outcome.Status.Reason, "Not Found");
  EXPECT_THAT(moved.events, ElementsAre("response 404 Not Found", "body"));
  EXPECT_EQ(moved.body, "gone");

  auto empty = fetch(*client, server.url() + "/empty");
  EXPECT_TRUE(empty.outcome.Responded);
  EXPECT_FALSE(empty.outcome.Failure);
  EXPECT_THAT(empty.events, ElementsAre("response 204 No Content"));
}

// The length a progress display may count on: the body's own, announced.
TEST(HttpClient, AnnouncedLengthOnlyWhenItIsTheBodys) {
  ModServerProcess server({
      {"/plain", {{"body", "0123456789"}}},
      {"/moved", {{"redirects", 2}, {"to", "/plain"}}},
      {"/chunked", {{"body", "0123456789"}, {"chunked", true}}},
      {"/gzip", {{"body", std::string(4000, 'z')}, {"gzip", true}}},
      {"/empty", {{"status", 204}}},
  });
  auto client = createHttpClient();
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"/plain", 10}, {"/moved", 10}, {"/chunked", std::nullopt}, {"/gzip", std::nullopt}, {"/empty", 0},
  };
  for (const auto& [path, length] : cases) {
    auto r = fetch(*client, server.url() + path);
    EXPECT_FALSE(r.outcome.Failure) << path;
    EXPECT_EQ(r.length, length) << path;
    EXPECT_EQ(r.outcome.Status.Length, length) << path;
  }
}

TEST(HttpClient, NineRedirectsFollowedTenthIsNoResponse) {
  ModServerProcess server({
      {"/nine", {{"redirects", 9}, {"to", "/end"}}},
      {"/ten", {{"redirects", 10}, {"to", "/end"}}},
      {"/end", {{"body", "end"}}},
  });
  auto client = createHttpClient();

  auto nine = fetch(*client, server.url() + "/nine");
  EXPECT_TRUE(nine.outcome.Responded);
  EXPECT_FALSE(nine.outcome.Failure);
  EXPECT_EQ(nine.body, "end");

  auto ten = fetch(*client, server.url() + "/ten");
  EXPECT_FALSE(ten.outcome.Responded);
  ASSERT_TRUE(ten.outcome.Failure);
  EXPECT_THAT(ten.outcome.Failure->message, StartsWith("Get \"" + server.url() + "/ten\": "));
  EXPECT_TRUE(ten.events.empty()) << "no redirect response is handed to the handlers";
  // The tenth redirect response was received, and nothing after it asked for.
  int tenHops = 0;
  for (const auto& r : server.requests()) tenHops += r.Target.find("ten") != std::string::npos;
  EXPECT_EQ(tenHops, 10);
}

TEST(HttpClient, BodyFailuresAfterTheResponse) {
  ModServerProcess server({
      {"/cut", {{"body", "0123456789"}, {"cut_after", 4}}},
      {"/cut-at-once", {{"body", "0123456789"}, {"cut_after", 0}}},
      {"/bad-gzip", {{"body", "x"}, {"gzip_broken", true}}},
  });
  auto client = createHttpClient();
  for (const char* path : {"/cut", "/cut-at-once", "/bad-gzip"}) {
    auto r = fetch(*client, server.url() + path);
    EXPECT_TRUE(r.outcome.Responded) << path;
    EXPECT_EQ(r.outcome.Status.Code, 200) << path;
    ASSERT_TRUE(r.outcome.Failure) << path;
    EXPECT_THAT(r.outcome.Failure->message, StartsWith("Get \"" + server.url() + path + "\": ")) << path;
  }
  EXPECT_THAT(fetch(*client, server.url() + "/cut").outcome.Failure->message, HasSubstr("6 bytes remaining"));
}

TEST(HttpClient, HandlerFailureAbandonsTheTransfer) {
  const std::size_t size = 64 << 20;
  ModServerProcess server({{"/big", {{"generate", {{"size", size}, {"seed", 1}}}}}});
  auto client = createHttpClient();

  HttpHandlers refuse;
  bool bodySeen = false;
  refuse.onResponse = [](const HttpStatus&) -> Status { return fail("not wanted"); };
  refuse.onBody = [&](std::string_view) -> Status { return bodySeen = true, Ok{}; };
  auto refused = client->get(server.url() + "/big", refuse);
  EXPECT_TRUE(refused.Responded);
  ASSERT_TRUE(refused.Failure);
  EXPECT_EQ(refused.Failure->message, "not wanted");
  EXPECT_FALSE(bodySeen);

  HttpHandlers stopEarly;
  std::size_t received = 0;
  stopEarly.onBody = [&](std::string_view chunk) -> Status {
    received += chunk.size();
    return received > 1000 ? Status(fail("disk full")) : Status(Ok{});
  };
  auto stopped = client->get(server.url() + "/big", stopEarly);
  EXPECT_TRUE(stopped.Responded);
  ASSERT_TRUE(stopped.Failure);
  EXPECT_EQ(stopped.Failure->message, "disk full");
  EXPECT_LT(received, size);
}

TEST(HttpClient, NothingListening) {
  auto client = createHttpClient();
  std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/list";
  auto r = fetch(*client, url);
  EXPECT_FALSE(r.outcome.Responded);
  ASSERT_TRUE(r.outcome.Failure);
  EXPECT_THAT(r.outcome.Failure->message, StartsWith("Get \"" + url + "\": Failed to connect"));
  EXPECT_THAT(r.outcome.Failure->message, HasSubstr("Connection refused"));
}

// Silence for the stall limit abandons a transfer, before the response or in
// the middle of its body; a slow body that keeps moving is not a stall, even
// when it takes several times the limit.
TEST(HttpClient, SilenceForTheStallLimitAbandonsTheTransfer) {
  const nlohmann::json body = {{"generate", {{"size", 3000}, {"seed", 4}}}};
  auto route = [&](nlohmann::json extra) {
    nlohmann::json r = body;
    r.update(extra);
    return r;
  };
  ModServerProcess server({
      {"/before-headers", route({{"delay", 30}})},
      {"/after-headers", route({{"stall_after", 0}})},
      {"/mid-body", route({{"stall_after", 1000}})},
      {"/slow", route({{"rate", 2000}})},  // 1.5 s in all, 100 bytes every 50 ms
  });
  const auto limit = std::chrono::milliseconds(500);
  auto client = createHttpClient(limit);
  struct Case {
    const char* path;
    bool responded;
    std::size_t bodyBytes;
    bool stalled;
  };
  for (const Case& c : {Case{"/before-headers", false, 0, true}, Case{"/after-headers", true, 0, true},
                        Case{"/mid-body", true, 1000, true}, Case{"/slow", true, 3000, false}}) {
    auto r = fetch(*client, server.url() + c.path);
    EXPECT_EQ(r.outcome.Responded, c.responded) << c.path;
    EXPECT_EQ(r.body.size(), c.bodyBytes) << c.path;
    if (c.stalled) {
      ASSERT_TRUE(r.outcome.Failure) << c.path;
      EXPECT_EQ(r.outcome.Failure->message, "Get \"" + server.url() + c.path + "\": no data arrived for 500 ms");
    } else {
      EXPECT_FALSE(r.outcome.Failure) << r.outcome.Failure->message;
      EXPECT_EQ(r.body, generatedBody(3000, 4));
    }
  }
  EXPECT_EQ(stallText(kStallLimit), "no data arrived for 60 s");
}

TEST(HttpClient, SendsOnlyPlainGetOfferingGzip) {
  ModServerProcess server({{"/list", {{"body", "plain text"}, {"gzip", true}}}});
  auto client = createHttpClient();
  auto r = fetch(*client, server.url() + "/list");
  EXPECT_EQ(r.body, "plain text");  // sent gzip-encoded, handed over decoded
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Line, "GET /list HTTP/1.1");
  EXPECT_EQ(requests[0].header("Accept-Encoding"), "gzip");
  for (const auto& [name, value] : requests[0].Headers) {
    EXPECT_THAT((std::vector<std::string>{"Host", "Accept", "Accept-Encoding"}), ::testing::Contains(name))
        << name << ": " << value;
  }
}

TEST(HttpClient, DownloadNamesArriveEscaped) {
  const std::pair<const char*, const char*> cases[] = {
      {"My Mod-1.2.jar", "My+Mod-1.2.jar"},
      {"a&b+c.jar", "a%26b%2Bc.jar"},
      {"模组.jar", "%E6%A8%A1%E7%BB%84.jar"},
      {"100%/?#.jar", "100%25%2F%3F%23.jar"},
  };
  ModServerProcess::Routes routes;
  for (const auto& [name, escaped] : cases) routes[std::string("/download?file=") + escaped] = {{"body", name}};
  ModServerProcess server(routes);
  auto client = createHttpClient();
  for (const auto& [name, escaped] : cases) {
    auto r = fetch(*client, server.url() + wire::downloadTarget(name));
    EXPECT_EQ(r.body, name) << "the server found no route for " << name;
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(requests[i].Line, std::string("GET /download?file=") + cases[i].second + " HTTP/1.1");
  }
}

TEST(HttpClient, ReusesOneConnectionForRequestsInTurn) {
  ModServerProcess server({{"/list", {{"body", "{}"}}}});
  auto client = createHttpClient();
  for (int i = 0; i < 20; ++i) {
    auto r = fetch(*client, server.url() + "/list");
    ASSERT_FALSE(r.outcome.Failure) << r.outcome.Failure->message;
  }
  EXPECT_EQ(server.requests().size(), 20u);
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClient, TenThreadsAtOnce) {
  constexpr int kThreads = 10;
  constexpr int kPerThread = 8;
  constexpr std::size_t kSize = 300'000;  // more than one read, so transfers overlap
  ModServerProcess::Routes routes;
  std::vector<std::string> digests;
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    routes["/f" + std::to_string(i)] = {{"generate", {{"size", kSize}, {"seed", i}}}};
    Sha256 sha;
    sha.update(generatedBody(kSize, i));
    digests.push_back(digestText(sha.finish()));
  }
  ModServerProcess server(routes);
  auto client = createHttpClient();

  std::atomic<int> good{0};
  std::vector<std::string> problems(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kPerThread; ++k) {
        int i = t * kPerThread + k;
        Sha256 sha;
        HttpHandlers h;
        h.onBody = [&sha](std::string_view chunk) -> Status { return sha.update(chunk), Ok{}; };
        auto outcome = client->get(server.url() + "/f" + std::to_string(i), h);
        if (outcome.Failure) problems[t] += outcome.Failure->message + "\n";
        else if (digestText(sha.finish()) != digests[i]) problems[t] += "wrong body for /f" + std::to_string(i) + "\n";
        else ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& p : problems) EXPECT_EQ(p, "");
  EXPECT_EQ(good.load(), kThreads * kPerThread);
  // Never more connections than transfers that were under way at once.
  EXPECT_LE(server.connections(), kThreads);
  std::cout << "connections for " << kThreads * kPerThread << " requests from " << kThreads
            << " threads: " << server.connections() << "\n";
}

// The proxy is read when the client is made.
struct ProxyCase {
  const char* what;
  std::vector<std::pair<const char*, std::string>> env;  // "{proxy}" and "{closed}" are filled in
  bool viaProxy;
};

TEST(HttpClient, ProxyFromTheEnvironment) {
  ModServerProcess proxy({{"/list", {{"body", "via proxy"}}}});
  const std::string proxyAddr = "http://127.0.0.1:" + std::to_string(proxy.port());
  const std::string closed = "http://127.0.0.1:" + std::to_string(closedPort());
  const std::string target = "http://mods.example.invalid:25555/list";
  const ProxyCase cases[] = {
      {"lower case", {{"http_proxy", proxyAddr}}, true},
      {"upper case", {{"HTTP_PROXY", proxyAddr}}, true},
      {"lower case before upper case", {{"http_proxy", proxyAddr}, {"HTTP_PROXY", closed}}, true},
      {"empty lower case is passed over", {{"http_proxy", ""}, {"HTTP_PROXY", proxyAddr}}, true},
      {"without scheme", {{"HTTP_PROXY", proxyAddr.substr(7)}}, true},
      {"no_proxy names the host", {{"HTTP_PROXY", proxyAddr}, {"no_proxy", "mods.example.invalid"}}, false},
      {"NO_PROXY names the host", {{"http_proxy", proxyAddr}, {"NO_PROXY", "example.invalid"}}, false},
      {"no proxy set", {}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) {
      env.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    }
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
    auto before = proxy.requests().size();
    auto client = createHttpClient();
    auto r = fetch(*client, target);
    auto requests = proxy.requests();
    if (c.viaProxy) {
      EXPECT_FALSE(r.outcome.Failure) << c.what << ": " << r.outcome.Failure->message;
      EXPECT_EQ(r.body, "via proxy") << c.what;
      ASSERT_EQ(requests.size(), before + 1) << c.what;
      EXPECT_EQ(requests.back().Line, "GET " + target + " HTTP/1.1") << c.what;
    } else {
      // Straight to a host that does not exist.
      EXPECT_FALSE(r.outcome.Responded) << c.what;
      EXPECT_EQ(requests.size(), before) << c.what;
    }
  }
}

// A stand-in proxy that answers the first request on one connection with
// fixed bytes and closes it; it waits at most a few seconds for either.
class OneReplyServer {
 public:
  explicit OneReplyServer(std::string reply) : reply_(std::move(reply)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serveOnce(); });
  }
  ~OneReplyServer() {
    thread_.join();
    close(listener_);
  }
  OneReplyServer(const OneReplyServer&) = delete;
  OneReplyServer& operator=(const OneReplyServer&) = delete;

  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string request() const { return request_; }  // after the client is done

 private:
  void serveOnce() {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 10'000) != 1) return;
    int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    timeval patience{10, 0};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    char buffer[4096];
    while (request_.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(conn, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request_.append(buffer, static_cast<std::size_t>(n));
    }
    (void)send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    close(conn);
  }

  std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

// An https address through the proxy asks it for a tunnel first. Its answer
// to that is not the server's response, however it is worded.
TEST(HttpClient, ProxyRefusingTheTunnelIsNoResponse) {
  const std::pair<const char*, std::string> cases[] = {
      {"refused", "HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nforbidden"},
      {"wants credentials", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"},
      {"status code too long", "HTTP/1.1 99999999999 OK\r\n\r\n"},
  };
  for (const auto& [what, reply] : cases) {
    OneReplyServer proxy(reply);
    ScopedEnv lower("http_proxy", proxy.address().c_str());
    ScopedEnv upper("HTTP_PROXY", nullptr);
    ScopedEnv noProxy("no_proxy", nullptr);
    ScopedEnv upperNoProxy("NO_PROXY", nullptr);
    auto client = createHttpClient();
    auto r = fetch(*client, "https://mods.example.invalid/list");
    EXPECT_THAT(proxy.request(), StartsWith("CONNECT mods.example.invalid:443 ")) << what;
    EXPECT_FALSE(r.outcome.Responded) << what << ": status " << r.outcome.Status.Code;
    EXPECT_THAT(r.events, ElementsAre()) << what;
    ASSERT_TRUE(r.outcome.Failure) << what;
    EXPECT_THAT(r.outcome.Failure->message, StartsWith("Get \"https://mods.example.invalid/list\": ")) << what;
  }
}

// Only the first line of a header block is a status line; a header that
// merely starts like one changes nothing, however long its number.
TEST(HttpClient, HeaderThatLooksLikeAStatusLineIsJustAHeader) {
  OneReplyServer server(
      "HTTP/1.1 200 OK\r\n"
      "HTTP/1.1 99999999999 Odd: header\r\n"
      "HTTP/1.1 302 Found: too\r\n"
      "Content-Length: 2\r\n\r\nok");
  auto client = createHttpClient();
  auto r = fetch(*client, server.address() + "/list");
  EXPECT_FALSE(r.outcome.Failure) << r.outcome.Failure->message;
  EXPECT_TRUE(r.outcome.Responded);
  EXPECT_EQ(r.outcome.Status.Code, 200);
  EXPECT_EQ(r.outcome.Status.Reason, "OK");
  EXPECT_THAT(r.events, ElementsAre("response 200 OK", "body"));
  EXPECT_EQ(r.body, "ok");
}

TEST(HttpClient, ProxyCredentialsNeverShown) {
  ModServerProcess server({{"/list", {{"body", "{}"}}}});
  const std::string closed = "127.0.0.1:" + std::to_string(closedPort());
  const std::string cases[] = {
      "http://quser:s3cretpw@" + closed,     // refused
      "http://quser:s3cret%40pw@" + closed,  // encoded
      "http://quser:s3cretpw@[bad",          // libcurl quotes this address
      "gopher2://quser:s3cretpw@" + closed,  // and this one
      "http://quser@" + closed,              // a user name alone
  };
  for (const auto& proxyAddr : cases) {
    ScopedEnv lower("http_proxy", proxyAddr.c_str());
    ScopedEnv noProxy("no_proxy", nullptr);
    ScopedEnv upperNoProxy("NO_PROXY", nullptr);
    auto client = createHttpClient();
    auto r = fetch(*client, server.url() + "/list");
    ASSERT_TRUE(r.outcome.Failure) << proxyAddr;
    const std::string& text = r.outcome.Failure->message;
    EXPECT_THAT(text, StartsWith("Get \"" + server.url() + "/list\": ")) << proxyAddr;
    for (const char* secret : {"quser", "s3cret", "%40pw", "@pw"}) {
      EXPECT_THAT(text, Not(HasSubstr(secret))) << proxyAddr << " -> " << text;
    }
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, CredentialsInTheUrlNeverShown) {
  auto client = createHttpClient();
  std::string port = std::to_string(closedPort());
  auto r = fetch(*client, "http://quser:s3cretpw@127.0.0.1:" + port + "/list");
  ASSERT_TRUE(r.outcome.Failure);
  EXPECT_THAT(r.outcome.Failure->message, StartsWith("Get \"http://127.0.0.1:" + port + "/list\": "));
  EXPECT_THAT(r.outcome.Failure->message, Not(HasSubstr("s3cret")));
  EXPECT_THAT(r.outcome.Failure->message, Not(HasSubstr("quser")));
}

}  // namespace
}  // namespace quorvel::sync
