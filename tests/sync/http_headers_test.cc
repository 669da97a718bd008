// Reading raw header lines: status lines, block ends, redirects and interim
// responses, as libcurl hands the lines over one by one.
#include "sync/http_headers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::sync {
namespace {

HeaderBlocks readAll(const std::vector<std::string>& lines) {
  HeaderBlocks blocks;
  for (const auto& line : lines) readHeaderLine(blocks, line);
  return blocks;
}

TEST(HeaderLines, StatusLineOfTheBlock) {
  struct Case {
    std::string line;
    int code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\n", 200, "OK"},
      {"HTTP/1.1 404 Not Found\r\n", 404, "Not Found"},
      {"HTTP/2 204\r\n", 204, ""},
      {"http/1.0 500 Internal  Error \n", 500, "Internal  Error "},
      {"HTTP/1.1 200abc odd\r\n", 200, "odd"},
      // Not three digits with a first digit from 1 to 9: no status code.
      {"HTTP/1.1 099 Low\r\n", 0, "Low"},
      {"HTTP/1.1 2000 Long\r\n", 0, "Long"},
      {"HTTP/1.1 99999999999 Huge\r\n", 0, "Huge"},
      {"HTTP/1.1\r\n", 0, ""},
  };
  for (const auto& c : cases) {
    HeaderBlocks blocks = readAll({c.line, "Content-Length: 0\r\n", "\r\n"});
    EXPECT_EQ(blocks.Current.Code, c.code) << c.line;
    EXPECT_EQ(blocks.Current.Reason, c.reason) << c.line;
    EXPECT_TRUE(blocks.HeadersDone) << c.line;
  }
}

TEST(HeaderLines, OnlyTheLastBlockIsFinal) {
  struct Case {
    std::vector<std::string> lines;
    bool final;
    int code;
  };
  const std::vector<Case> cases = {
      {{"HTTP/1.1 200 OK\r\n", "\r\n"}, true, 200},
      {{"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n"}, false, 200},  // block not ended yet
      {{"HTTP/1.1 100 Continue\r\n", "\r\n"}, false, 100},
      {{"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 404 Not Found\r\n", "\r\n"}, true, 404},
      {{"HTTP/1.1 302 Found\r\n", "location: /x\r\n", "\r\n"}, false, 302},
      {{"HTTP/1.1 304 Not Modified\r\n", "\r\n"}, true, 304},  // no Location: nothing to follow
      {{"HTTP/1.1 301 Moved\r\n", "Location: /y\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"}, true, 200},
      // A header that looks like a status line changes nothing.
      {{"HTTP/1.1 200 OK\r\n", "HTTP/1.1 302 Found: too\r\n", "\r\n"}, true, 200},
  };
  for (const auto& c : cases) {
    HeaderBlocks blocks = readAll(c.lines);
    EXPECT_EQ(finalHeadersDone(blocks), c.final) << c.lines.front() << " + " << c.lines.size() - 1;
    EXPECT_EQ(blocks.Current.Code, c.code) << c.lines.front();
  }
}

TEST(HeaderLines, SignatureOfTheFinalResponse) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> signature;
  };
  const std::vector<Case> cases = {
      {{"HTTP/1.1 200 OK\r\n", "Quorvel-Signature: c2ln\r\n", "\r\n"}, "c2ln"},
      {{"HTTP/1.1 200 OK\r\n", "quorvel-signature:\t c2ln  \r\n", "\r\n"}, "c2ln"},
      {{"HTTP/1.1 200 OK\r\n", "Quorvel-Signature:\r\n", "\r\n"}, ""},
      {{"HTTP/1.1 200 OK\r\n", "Quorvel-Signature: one\r\n", "Quorvel-Signature: two\r\n", "\r\n"}, "one"},
      {{"HTTP/1.1 200 OK\r\n", "Quorvel-Signatures: no\r\n", "X-Quorvel-Signature: no\r\n", "\r\n"}, std::nullopt},
      // A redirect's signature is not the final response's.
      {{"HTTP/1.1 302 Found\r\n", "Location: /x\r\n", "Quorvel-Signature: hop\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
        "\r\n"},
       std::nullopt},
      {{"HTTP/1.1 302 Found\r\n", "Location: /x\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "Quorvel-Signature: end\r\n",
        "\r\n"},
       "end"},
  };
  for (const auto& c : cases) {
    HeaderBlocks blocks = readAll(c.lines);
    EXPECT_EQ(blocks.Current.Signature, c.signature) << c.lines[1];
  }
}

}  // namespace
}  // namespace quorvel::sync
