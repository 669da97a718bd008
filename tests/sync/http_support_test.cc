// Tests of the text helpers the HTTP backends share: following a redirect's
// Location, and handing the environment's proxy to a system by parts.
#include "sync/http_support.h"

#include <gtest/gtest.h>

namespace quorvel::sync {
namespace {

TEST(HttpSupport, LocationIsTakenAgainstTheCurrentAddress) {
  struct Case {
    const char* base;
    const char* location;
    const char* resolved;
  };
  const Case cases[] = {
      {"http://h:1/a/b?q=1", "http://other:2/x", "http://other:2/x"},
      {"http://h:1/a/b?q=1", "HTTPS://other/x", "HTTPS://other/x"},
      {"http://h:1/a/b?q=1", "//other:3/y", "http://other:3/y"},
      {"http://h:1/a/b?q=1", "/list", "http://h:1/list"},
      {"http://h:1/a/b?q=1", "c?d=2", "http://h:1/a/c?d=2"},
      {"http://h:1/a/b?q=1", "?r=3", "http://h:1/a/b?r=3"},
      {"http://h:1", "end", "http://h:1/end"},
      {"http://h:1/a/b", "/x#frag", "http://h:1/x"},
      {"http://h:1/a", "/with space/模", "http://h:1/with%20space/%E6%A8%A1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveLocation(c.base, c.location), c.resolved) << c.base << " + " << c.location;
  }
}

TEST(HttpSupport, ProxyAddressByParts) {
  struct Case {
    const char* address;
    const char* hostAndPort;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3128", "127.0.0.1:3128", "", ""},
      {"127.0.0.1:3128", "127.0.0.1:3128", "", ""},
      {"HTTP://proxy", "proxy:1080", "", ""},
      {"http://proxy:8080/", "proxy:8080", "", ""},
      {"http://u:p%40ss@proxy:8080", "proxy:8080", "u", "p@ss"},
      {"http://u@proxy:8080", "proxy:8080", "u", ""},
      {"http://[::1]:3128", "[::1]:3128", "", ""},
      {"http://[::1]", "[::1]:1080", "", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parseProxyAddress(c.address);
    ASSERT_TRUE(parsed) << c.address << ": " << parsed.error().message;
    EXPECT_EQ(parsed->HostAndPort, c.hostAndPort) << c.address;
    EXPECT_EQ(parsed->User, c.user) << c.address;
    EXPECT_EQ(parsed->Password, c.password) << c.address;
  }
  for (const char* bad : {"socks5://u:secret@proxy:1080", "gopher2://u:secret@h:1", "http://u:secret@[bad",
                          "http://u:secret@", "http://proxy:port"}) {
    auto parsed = parseProxyAddress(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message.find("secret"), std::string::npos) << parsed.error().message;
  }
}

TEST(HttpSupport, NoProxyBecomesHostPatterns) {
  EXPECT_EQ(bypassPatterns(""), "");
  EXPECT_EQ(bypassPatterns("example.invalid"), "example.invalid;*.example.invalid");
  EXPECT_EQ(bypassPatterns(" a.example , .b.example,,"), "a.example;*.a.example;b.example;*.b.example");
  EXPECT_EQ(bypassPatterns("127.0.0.1"), "127.0.0.1;*.127.0.0.1");
}

}  // namespace
}  // namespace quorvel::sync
