#include "server/options.h"

#include <gtest/gtest.h>

#include "server/commands.h"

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
  EXPECT_EQ(o->MaxConnections, 10000);
  EXPECT_EQ(o->HeaderTimeoutSeconds, 15);
  EXPECT_EQ(o->IdleTimeoutSeconds, 60);
  EXPECT_EQ(o->SettleSeconds, 3);
  EXPECT_EQ(o->ListMaxAgeSeconds, 10);
  EXPECT_EQ(o->SigningKey, "");
  EXPECT_EQ(o->ListValidityDays, 7);
  EXPECT_EQ(o->Command->Name, "publish");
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

TEST(ServerOptions, CacheLifeAndRedirectTemplate) {
  auto o = parseOptions({"--list-max-age", "0", "--redirect-base", "/files/{sha256}/{name}", "pub"});
  ASSERT_TRUE(o.ok()) << o.error().message;
  EXPECT_EQ(o->ListMaxAgeSeconds, 0);
  EXPECT_EQ(o->RedirectBase, "/files/{sha256}/{name}");
}

TEST(ServerOptions, ExportTakesTwoFoldersAndOnlyItsOptions) {
  auto o = parseOptions({"export", "--retired", "old", "pub", "dest"});
  ASSERT_TRUE(o.ok()) << o.error().message;
  EXPECT_EQ(o->Command->Name, "export");
  EXPECT_EQ(o->Folder, "pub");
  EXPECT_EQ(o->ExportFolder, "dest");
  EXPECT_EQ(o->RetiredFolder, "old");
  // Only as the first argument is it the command: elsewhere it is a folder.
  auto served = parseOptions({"--retired", "old", "export"});
  ASSERT_TRUE(served.ok()) << served.error().message;
  EXPECT_EQ(served->Command->Name, "publish");
  EXPECT_EQ(served->Folder, "export");

  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"export", "pub"}, "缺少导出的目标文件夹"},
      {{"export"}, "缺少要发布的文件夹"},
      {{"export", "a", "b", "c"}, "多余的参数：c"},
      {{"export", "--listen", "1.2.3.4:5", "a", "b"}, "未知选项：--listen"},
      {{"export", "--list-max-age=5", "a", "b"}, "未知选项：--list-max-age"},
  };
  for (const auto& [args, inMessage] : refused) {
    auto r = parseOptions(args);
    ASSERT_FALSE(r.ok()) << args.size();
    EXPECT_NE(r.error().message.find(inMessage), std::string::npos) << r.error().message;
  }
  EXPECT_NE(usageLine().find("export [--retired 文件夹] 文件夹 目标文件夹"), std::string::npos) << usageLine();
}

TEST(ServerOptions, SigningAndKeyCommands) {
  auto o = parseOptions({"--signing-key", "/etc/quorvel/key.pem", "--list-validity=365", "pub"});
  ASSERT_TRUE(o.ok()) << o.error().message;
  EXPECT_EQ(o->SigningKey, "/etc/quorvel/key.pem");
  EXPECT_EQ(o->ListValidityDays, 365);
  for (const char* command : {"keygen", "public-key"}) {
    auto k = parseOptions({command, "key.pem"});
    ASSERT_TRUE(k.ok()) << k.error().message;
    EXPECT_EQ(k->Command->Name, command);
    EXPECT_EQ(k->KeyFile, "key.pem");
    EXPECT_TRUE(parseOptions({command, "--help"})->ShowHelp);
  }
  // Only as the first argument: a folder of that name is published.
  auto folder = parseOptions({"--listen", "127.0.0.1:0", "keygen"});
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(folder->Command->Name, "publish");
  EXPECT_EQ(folder->Folder, "keygen");
  const std::string help = helpText();
  for (const char* word : {"--signing-key", "--list-validity", "keygen 文件", "public-key 文件", "-DQUORVEL_LIST_KEYS"}) {
    EXPECT_NE(help.find(word), std::string::npos) << word;
  }
}

TEST(ServerOptions, Limits) {
  auto o = parseOptions({"--max-connections", "500", "--header-timeout=3", "--idle-timeout", "86400", "pub"});
  ASSERT_TRUE(o.ok()) << o.error().message;
  EXPECT_EQ(o->MaxConnections, 500);
  EXPECT_EQ(o->HeaderTimeoutSeconds, 3);
  EXPECT_EQ(o->IdleTimeoutSeconds, 86400);
  for (int settle : {0, 600}) {
    auto s = parseOptions({"--settle-seconds", std::to_string(settle), "pub"});
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_EQ(s->SettleSeconds, settle);
  }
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
      {{"--settle-seconds", "601", "pub"}, "选项 --settle-seconds 的参数应为 0 到 600 之间的整数：601"},
      {{"--settle-seconds=-1", "pub"}, "0 到 600 之间"},
      {{"--list-max-age", "-1", "pub"}, "选项 --list-max-age 的参数应为 0 到 86400 之间的整数：-1"},
      {{"--redirect-base", "https://cdn/{hash}/{name}", "pub"}, "选项 --redirect-base 的占位符只能是 {sha256} 和 {name}：{hash}"},
      {{"--list-validity", "0", "pub"}, "选项 --list-validity 的参数应为 1 到 365 之间的整数：0"},
      {{"--list-validity", "366", "pub"}, "1 到 365 之间"},
      {{"--signing-key=", "pub"}, "选项 --signing-key 的参数不能为空"},
      {{"keygen"}, "keygen 缺少密钥文件参数"},
      {{"public-key", ""}, "public-key 缺少密钥文件参数"},
      {{"keygen", "a.pem", "b.pem"}, "多余的参数：b.pem"},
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
