#include "server/options.h"

#include <gtest/gtest.h>

namespace quorvel::server {
namespace {

TEST(ServerOptions, DefaultsNeedOnlyTheFolder) {
  auto o = parseOptions({"pub"});
  ASSERT_TRUE(o.ok()) << o.error().message;
  EXPECT_EQ(o->Folder, "pub");
  EXPECT_EQ(o->ListenHost, "0.0.0.0");
  EXPECT_EQ(o->ListenPort, kDefaultPort);
  EXPECT_EQ(o->RetiredFolder, "");
  EXPECT_EQ(o->RedirectBase, "");
  EXPECT_EQ(o->MaxConnections, kDefaultMaxConnections);
  EXPECT_EQ(o->HeaderTimeoutSeconds, kDefaultHeaderTimeoutSeconds);
  EXPECT_EQ(o->IdleTimeoutSeconds, kDefaultIdleTimeoutSeconds);
  EXPECT_EQ(o->AccessLog, "");
  EXPECT_EQ(o->MetricsPort, -1);
  EXPECT_FALSE(o->ShowHelp);
  EXPECT_FALSE(o->ShowVersion);
}

TEST(ServerOptions, AccessLogAndMetricsListener) {
  auto o = parseOptions({"--access-log", "/var/log/q/access.log", "--metrics-listen=[::1]:9100", "pub"});
  ASSERT_TRUE(o.ok()) << o.error().message;
  EXPECT_EQ(o->AccessLog, "/var/log/q/access.log");
  EXPECT_EQ(o->MetricsHost, "::1");
  EXPECT_EQ(o->MetricsPort, 9100);
  EXPECT_EQ(o->ListenHost, "0.0.0.0");  // the players' listener is another
  auto off = parseOptions({"--access-log=off", "--metrics-listen", "127.0.0.1:0", "pub"});
  ASSERT_TRUE(off.ok()) << off.error().message;
  EXPECT_EQ(off->AccessLog, kAccessLogOff);
  EXPECT_EQ(off->MetricsPort, 0);
  for (const char* option : {"--access-log", "--metrics-listen", "--version"}) {
    EXPECT_NE(helpText().find(option), std::string::npos) << option;
  }
}

TEST(ServerOptions, VersionNeedsNothingElse) {
  auto o = parseOptions({"--version"});
  ASSERT_TRUE(o.ok()) << o.error().message;
  EXPECT_TRUE(o->ShowVersion);
}

TEST(ServerOptions, Limits) {
  auto o = parseOptions({"--max-connections", "500", "--header-timeout=3", "--idle-timeout", "86400", "pub"});
  ASSERT_TRUE(o.ok()) << o.error().message;
  EXPECT_EQ(o->MaxConnections, 500);
  EXPECT_EQ(o->HeaderTimeoutSeconds, 3);
  EXPECT_EQ(o->IdleTimeoutSeconds, 86400);
}

TEST(ServerOptions, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string host;
    int port;
    std::string retired, redirect, folder;
  };
  const Case cases[] = {
      {{"--listen", "127.0.0.1:0", "--retired", "old", "--redirect-base", "http://cdn/m/", "pub"},
       "127.0.0.1", 0, "old", "http://cdn/m/", "pub"},
      {{"pub", "--listen=localhost:8080", "--retired=old dir"}, "localhost", 8080, "old dir", "", "pub"},
      {{"--listen", "[::1]:65535", "pub"}, "::1", 65535, "", "", "pub"},
      {{"--listen", "1.2.3.4:1", "--listen", "5.6.7.8:2", "pub"}, "5.6.7.8", 2, "", "", "pub"},
      {{"--", "--pub"}, "0.0.0.0", kDefaultPort, "", "", "--pub"},
      {{"-"}, "0.0.0.0", kDefaultPort, "", "", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " ...");
    auto o = parseOptions(c.args);
    ASSERT_TRUE(o.ok()) << o.error().message;
    EXPECT_EQ(o->ListenHost, c.host);
    EXPECT_EQ(o->ListenPort, c.port);
    EXPECT_EQ(o->RetiredFolder, c.retired);
    EXPECT_EQ(o->RedirectBase, c.redirect);
    EXPECT_EQ(o->Folder, c.folder);
  }
}

TEST(ServerOptions, HelpNeedsNothingElse) {
  for (const auto& args : {std::vector<std::string>{"--help"}, {"pub", "-h"}, {"--listen", "1.2.3.4:5", "--help"}}) {
    auto o = parseOptions(args);
    ASSERT_TRUE(o.ok()) << o.error().message;
    EXPECT_TRUE(o->ShowHelp);
  }
  EXPECT_NE(helpText().find("--redirect-base"), std::string::npos);
}

TEST(ServerOptions, ErrorsNameTheCause) {
  struct Case {
    std::vector<std::string> args;
    std::string inMessage;
  };
  const Case cases[] = {
      {{}, "缺少要发布的文件夹"},
      {{"--retired", "old"}, "缺少要发布的文件夹"},
      {{"a", "b"}, "多余的参数：b"},
      {{"--bogus", "pub"}, "未知选项：--bogus"},
      {{"--bogus=1", "pub"}, "未知选项：--bogus"},
      {{"-x", "pub"}, "未知选项：-x"},
      {{"pub", "--listen"}, "选项 --listen 缺少参数"},
      {{"pub", "--retired="}, "选项 --retired 的参数不能为空"},
      {{"pub", "--redirect-base", ""}, "选项 --redirect-base 的参数不能为空"},
      {{"--listen", "127.0.0.1", "pub"}, "监听地址无效：127.0.0.1"},
      {{"--listen", ":80", "pub"}, "监听地址无效：:80"},
      {{"--listen", "host:", "pub"}, "监听地址无效：host:"},
      {{"--listen", "host:http", "pub"}, "监听地址无效：host:http"},
      {{"--listen", "host:65536", "pub"}, "监听地址无效：host:65536"},
      {{"--listen", "host:-1", "pub"}, "监听地址无效：host:-1"},
      {{"--listen", "host:80x", "pub"}, "监听地址无效：host:80x"},
      {{"--listen", "::1:80", "pub"}, "监听地址无效：::1:80"},
      {{"--listen", "[::1]80", "pub"}, "监听地址无效：[::1]80"},
      {{"--listen", "[]:80", "pub"}, "监听地址无效：[]:80"},
      {{"--max-connections", "0", "pub"}, "选项 --max-connections 的参数应为 1 到 1000000 之间的整数：0"},
      {{"--max-connections", "1000001", "pub"}, "之间的整数：1000001"},
      {{"--header-timeout", "1.5", "pub"}, "选项 --header-timeout 的参数应为"},
      {{"--idle-timeout", "-1", "pub"}, "选项 --idle-timeout 的参数应为"},
      {{"--idle-timeout", "86401", "pub"}, "1 到 86400 之间"},
      {{"pub", "--idle-timeout"}, "选项 --idle-timeout 缺少参数"},
      {{"pub", "--access-log="}, "选项 --access-log 的参数不能为空"},
      {{"--metrics-listen", "9100", "pub"}, "监听地址无效：9100"},
      {{"--metrics-listen", "host:99999", "pub"}, "监听地址无效：host:99999"},
  };
  for (const auto& c : cases) {
    auto o = parseOptions(c.args);
    ASSERT_FALSE(o.ok()) << "accepted: " << (c.args.empty() ? "(nothing)" : c.args[0]);
    EXPECT_NE(o.error().message.find(c.inMessage), std::string::npos) << o.error().message;
  }
}

}  // namespace
}  // namespace quorvel::server
