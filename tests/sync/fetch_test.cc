// Tests of the fetch stage against mod_server.py run as a child process.
#include "sync/fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mod_server_process.h"
#include "wire/mod_list.h"

namespace quorvel::sync {
namespace {

using quorvel::testing::closedPort;
using quorvel::testing::ModServerProcess;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kList =
    R"({"mods":[{"name":"a.jar","hash":"h1"},{"name":"b.jar","hash":"h2"}],"delete":{"old.jar":"h3"}})";

void expectTheList(const Result<wire::ModList>& got) {
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_EQ(got->Mods.size(), 2u);
  EXPECT_EQ(got->Mods[0].Name, "a.jar");
  EXPECT_EQ(got->Mods[1].Hash, "h2");
  EXPECT_EQ(got->Delete, (std::map<std::string, std::string>{{"old.jar", "h3"}}));
}

TEST(FetchModList, ListFetchedAndParsed) {
  ModServerProcess server({{"/list", {{"body", kList}}}});
  auto client = createHttpClient();
  expectTheList(fetchModList(*client, server.url()));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].Line, "GET /list HTTP/1.1");
}

TEST(FetchModList, GzipList) {
  ModServerProcess server({{"/list", {{"body", kList}, {"gzip", true}}}});
  auto client = createHttpClient();
  expectTheList(fetchModList(*client, server.url()));
  EXPECT_EQ(server.requests().at(0).header("Accept-Encoding"), "gzip");
}

TEST(FetchModList, StatusIsNotExamined) {
  ModServerProcess server({{"/list", {{"status", 503}, {"body", kList}}}});
  auto client = createHttpClient();
  expectTheList(fetchModList(*client, server.url()));
}

TEST(FetchModList, NothingListening) {
  auto client = createHttpClient();
  std::string base = "http://127.0.0.1:" + std::to_string(closedPort());
  auto got = fetchModList(*client, base);
  ASSERT_FALSE(got.ok());
  // The same every time: no elapsed milliseconds in the text.
  EXPECT_EQ(got.error().message, "错误：无法从服务器获取 mod 列表 - Get \"" + base +
                                     "/list\": Failed to connect to 127.0.0.1 port " +
                                     base.substr(base.rfind(':') + 1) + ": Connection refused");
}

// A body that is no list fails as a document; when the status was not 200
// the failure names the status and quotes the body's start instead of the
// parser's or the signature check's complaint.
TEST(FetchModList, AnswerThatIsNotAListNamesItsStatus) {
  const std::string parse = "错误：无法解析服务器响应 - ";
  const std::string verify = "错误：无法验证服务器的 mod 列表 - ";
  const std::string page = "<html><body><h1>500 Internal Server Error</h1></body></html>";
  const std::string key =
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAErZSpFlm0fl83vJDsSxVhW1gkrVFZJSVEps4AOqkhyL9jY/Y2vyRpO3r+Siwz2hSL8RlJ7L27xqMa2pM1Pwi5Xg==";
  struct Case {
    std::string what;
    nlohmann::json route;
    bool keyed;
    std::string message;  // the whole message, or its start when `whole` is false
    bool whole = true;
  };
  const std::vector<Case> cases = {
      {"an error page",
       {{"status", 500}, {"headers", {{"Content-Type", "text/html"}}}, {"body", page}},
       false,
       parse + "HTTP 500 Internal Server Error: " + page},
      {"a publisher starting",
       {{"status", 503}, {"body", "starting\n"}},
       false,
       parse + "HTTP 503 Service Unavailable: starting\\x0A"},
      {"a publisher starting, with list keys",
       {{"status", 503}, {"body", "starting\n"}},
       true,
       verify + "HTTP 503 Service Unavailable: starting\\x0A"},
      {"a reason of its own",
       {{"status", 503}, {"reason", "Warming Up"}, {"body", "wait"}},
       false,
       parse + "HTTP 503 Warming Up: wait"},
      {"an empty body", {{"status", 404}}, false, parse + "HTTP 404 Not Found: the body is empty"},
      {"quotes and backslashes as sent, control characters escaped",
       {{"status", 502}, {"body", "<html lang=\"en\">C:\\mods\x1B[2J</html>"}},
       false,
       parse + "HTTP 502 Bad Gateway: <html lang=\"en\">C:\\mods\\x1B[2J</html>"},
      {"a long body",
       {{"status", 502}, {"body", std::string(150, 'x') + std::string(100, 'y')}},
       false,
       parse + "HTTP 502 Bad Gateway: " + std::string(150, 'x') + std::string(50, 'y') + "..."},
      {"200 keeps the parser's words", {{"body", page}}, false, parse + "parse error at line 1, column 1", false},
      {"200 keeps the signature check's words", {{"body", "{}"}}, true, verify, false},
  };
  auto client = createHttpClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModServerProcess server({{"/list", c.route}});
    std::vector<P256PublicKey> keys;
    if (c.keyed) keys.push_back(*parsePublicKeyLine(key));
    auto got = fetchModList(*client, server.url(), keys);
    ASSERT_FALSE(got.ok());
    if (c.whole) {
      EXPECT_EQ(got.error().message, c.message);
    } else {
      EXPECT_THAT(got.error().message, StartsWith(c.message));
      EXPECT_THAT(got.error().message, Not(HasSubstr("HTTP 200")));
    }
  }
}

TEST(FetchModList, Redirects) {
  ModServerProcess server({
      {"/list", {{"redirects", 9}, {"to", "/real-list"}}},
      {"/real-list", {{"body", kList}}},
  });
  auto client = createHttpClient();
  expectTheList(fetchModList(*client, server.url()));
  EXPECT_EQ(server.requests().size(), 10u);

  ModServerProcess tooMany({
      {"/list", {{"redirects", 10}, {"to", "/real-list"}}},
      {"/real-list", {{"body", kList}}},
  });
  auto got = fetchModList(*client, tooMany.url());
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message,
              StartsWith("错误：无法从服务器获取 mod 列表 - Get \"" + tooMany.url() + "/list\": "));
  EXPECT_EQ(tooMany.requests().size(), 10u);
}

TEST(FetchModList, BodyCutOff) {
  ModServerProcess server({{"/list", {{"body", kList}, {"cut_after", 20}}}});
  auto client = createHttpClient();
  auto got = fetchModList(*client, server.url());
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message, StartsWith("错误：无法读取服务器响应 - Get \"" + server.url() + "/list\": "));
}

TEST(FetchModList, BrokenGzip) {
  ModServerProcess server({{"/list", {{"body", kList}, {"gzip_broken", true}}}});
  auto client = createHttpClient();
  auto got = fetchModList(*client, server.url());
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message, StartsWith("错误：无法读取服务器响应 - "));
}

TEST(FetchModList, BodyBeyondTheLimitIsAbandoned) {
  // An endless body, a body announced as too large, and one that only
  // inflates past the limit: each ends with the limit named.
  const nlohmann::json routes[] = {
      {{"generate", {{"size", std::int64_t{1} << 31}}}, {"chunked", true}},
      {{"generate", {{"size", kMaxListBytes + 1}}}},
      {{"gzip_zeros", std::int64_t{1} << 31}},
  };
  auto client = createHttpClient();
  for (const auto& route : routes) {
    ModServerProcess server({{"/list", route}});
    auto got = fetchModList(*client, server.url());
    ASSERT_FALSE(got.ok()) << route.dump();
    EXPECT_EQ(got.error().message, "错误：无法读取服务器响应 - Get \"" + server.url() +
                                       "/list\": the list is larger than 64 MiB, the most this program takes")
        << route.dump();
  }
}

}  // namespace
}  // namespace quorvel::sync
