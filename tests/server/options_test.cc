// options_test.cc
//
// The publisher's command line: the command rows' words and operands, the
// option rows' defaults, limits and own forms, and the help that shows them.
#include "server/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "server/commands.h"

namespace quorvel::server {
namespace {

constexpr std::size_t kHelpColumn = 27;

// The option names of the help's list of options, in order.
std::vector<std::string> optionsInHelp(const std::string& help) {
  std::vector<std::string> names;
  auto at = help.find("\n选项：\n");
  if (at == std::string::npos) return names;
  for (at = help.find('\n', at + 1) + 1; help.compare(at, 4, "  --") == 0; at = help.find('\n', at) + 1) {
    auto end = help.find(' ', at + 2);
    names.push_back(help.substr(at + 2, end - at - 2));
    while (help.compare(help.find('\n', at) + 1, kHelpColumn, std::string(kHelpColumn, ' ')) == 0) {
      at = help.find('\n', at) + 1;
    }
  }
  return names;
}

// The help's lines for `option`: its own and those indented under it.
std::string helpBlock(const std::string& help, const std::string& option) {
  auto start = help.find("\n  " + option + " ");
  if (start == std::string::npos) return "";
  auto end = help.find('\n', start + 1);
  while (help.compare(end + 1, kHelpColumn, std::string(kHelpColumn, ' ')) == 0) end = help.find('\n', end + 1);
  return help.substr(start + 1, end - start);
}

TEST(ServerOptions, DefaultsNeedOnlyTheFolder) {
  auto o = parseOptions({"pub"});
  ASSERT_TRUE(o.ok()) << o.error().message;
  EXPECT_EQ(o->Command->Name, "publish");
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
  EXPECT_EQ(o->AccessLog, "");
  EXPECT_EQ(o->MetricsPort, -1);
  EXPECT_FALSE(o->ShowHelp);
  EXPECT_FALSE(o->ShowVersion);
}

// Giving an option the default its help shows changes nothing, so the help
// cannot tell another default than the one a command line without it gets.
TEST(ServerOptions, HelpShowsTheDefaultThatParsingGives) {
  const std::string help = helpText();
  const auto defaults = parseOptions({"pub"});
  ASSERT_TRUE(defaults.ok()) << defaults.error().message;
  std::vector<std::string> shown;
  for (const std::string& option : optionsInHelp(help)) {
    SCOPED_TRACE(option);
    const std::string block = helpBlock(help, option);
    ASSERT_FALSE(block.empty());
    auto at = block.find("默认 ");
    if (at == std::string::npos) continue;
    at += std::strlen("默认 ");
    const std::string value = block.substr(at, block.find_first_not_of("0123456789.:[]", at) - at);
    ASSERT_FALSE(value.empty()) << block;
    shown.push_back(option);
    auto given = parseOptions({option, value, "pub"});
    ASSERT_TRUE(given.ok()) << given.error().message;
    EXPECT_TRUE(*given == *defaults) << "the help shows " << value;
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"--listen", "--list-max-age", "--max-connections", "--header-timeout",
                                             "--idle-timeout", "--settle-seconds", "--list-validity"}));
  EXPECT_NE(helpBlock(help, "--settle-seconds").find("（0 到 600）"), std::string::npos);
}

TEST(ServerOptions, NumbersTakeTheirLimits) {
  struct Case {
    std::string option;
    int Options::*field;
    int min, max;
  };
  const Case cases[] = {
      {"--list-max-age", &Options::ListMaxAgeSeconds, 0, 86400},
      {"--max-connections", &Options::MaxConnections, 1, 1000000},
      {"--header-timeout", &Options::HeaderTimeoutSeconds, 1, 86400},
      {"--idle-timeout", &Options::IdleTimeoutSeconds, 1, 86400},
      {"--settle-seconds", &Options::SettleSeconds, 0, 600},
      {"--list-validity", &Options::ListValidityDays, 1, 365},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    for (int value : {c.min, c.max}) {
      auto spaced = parseOptions({c.option, std::to_string(value), "pub"});
      ASSERT_TRUE(spaced.ok()) << spaced.error().message;
      EXPECT_EQ((*spaced).*c.field, value);
      auto joined = parseOptions({"pub", c.option + "=" + std::to_string(value)});
      ASSERT_TRUE(joined.ok()) << joined.error().message;
      EXPECT_EQ((*joined).*c.field, value);
    }
    const std::string refused =
        "选项 " + c.option + " 的参数应为 " + std::to_string(c.min) + " 到 " + std::to_string(c.max) + " 之间的整数：";
    for (const std::string& text :
         {std::to_string(c.min - 1), std::to_string(c.max + 1), std::string("-1"), std::string(""), std::string("1.5"),
          std::string("abc"), std::string("+5"), std::string("5 "), std::string(" 5"), std::string("0x10"),
          std::string("99999999999999999999")}) {
      SCOPED_TRACE("[" + text + "]");
      for (const auto& args : {std::vector<std::string>{c.option, text, "pub"}, {c.option + "=" + text, "pub"}}) {
        auto o = parseOptions(args);
        ASSERT_FALSE(o.ok());
        EXPECT_EQ(o.error().message, refused + text);
      }
    }
  }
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
  for (const auto& args : {std::vector<std::string>{"--version"}, {"export", "--version"}}) {
    auto o = parseOptions(args);
    ASSERT_TRUE(o.ok()) << o.error().message;
    EXPECT_TRUE(o->ShowVersion);
  }
}

TEST(ServerOptions, DigestCacheIsOffUntilGivenAFile) {
  auto o = parseOptions({"--digest-cache", "/var/lib/quorvel-server/digests", "pub"});
  ASSERT_TRUE(o.ok()) << o.error().message;
  EXPECT_EQ(o->DigestCache, "/var/lib/quorvel-server/digests");
  EXPECT_EQ(parseOptions({"pub"})->DigestCache, "");
  auto empty = parseOptions({"--digest-cache=", "pub"});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "选项 --digest-cache 的参数不能为空");
  EXPECT_NE(helpText().find("--digest-cache 文件"), std::string::npos);
}

TEST(ServerOptions, CacheLifeAndRedirectTemplate) {
  auto o = parseOptions({"--list-max-age", "0", "--redirect-base", "/files/{sha256}/{name}", "pub"});
  ASSERT_TRUE(o.ok()) << o.error().message;
  EXPECT_EQ(o->ListMaxAgeSeconds, 0);
  EXPECT_EQ(o->RedirectBase, "/files/{sha256}/{name}");
}

TEST(ServerOptions, CommandWordsAndTheirOperands) {
  struct Case {
    std::vector<std::string> args;
    std::string command, folder, exportFolder, keyFile, retired;
  };
  const Case cases[] = {
      {{"pub"}, "publish", "pub", "", "", ""},
      {{"export", "--retired", "old", "pub", "dest"}, "export", "pub", "dest", "", "old"},
      {{"export", "pub", "--retired=old", "dest"}, "export", "pub", "dest", "", "old"},
      {{"export", "--", "-a", "-b"}, "export", "-a", "-b", "", ""},
      {{"export", "export", "keygen"}, "export", "export", "keygen", "", ""},
      // Only as the first argument does a word choose a command: elsewhere
      // it is a folder, and publishing has no word of its own.
      {{"--retired", "old", "export"}, "publish", "export", "", "", "old"},
      {{"--listen", "127.0.0.1:0", "keygen"}, "publish", "keygen", "", "", ""},
      {{"publish"}, "publish", "publish", "", "", ""},
      {{"keygen", "key.pem"}, "keygen", "", "", "key.pem", ""},
      {{"public-key", "key.pem"}, "public-key", "", "", "key.pem", ""},
      // A key command takes its file as written, whatever it looks like.
      {{"keygen", "--version"}, "keygen", "", "", "--version", ""},
      {{"public-key", "-x"}, "public-key", "", "", "-x", ""},
      {{"public-key", "--retired=old"}, "public-key", "", "", "--retired=old", ""},
      {{"keygen", "--"}, "keygen", "", "", "--", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto o = parseOptions(c.args);
    ASSERT_TRUE(o.ok()) << o.error().message;
    EXPECT_EQ(o->Command->Name, c.command);
    EXPECT_EQ(o->Folder, c.folder);
    EXPECT_EQ(o->ExportFolder, c.exportFolder);
    EXPECT_EQ(o->KeyFile, c.keyFile);
    EXPECT_EQ(o->RetiredFolder, c.retired);
    EXPECT_FALSE(o->ShowHelp);
    EXPECT_FALSE(o->ShowVersion);
  }
}

TEST(ServerOptions, CommandsRefuseWhatTheyDoNotTake) {
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"export", "pub"}, "缺少导出的目标文件夹"},
      {{"export"}, "缺少要发布的文件夹"},
      {{"export", "a", "b", "c"}, "多余的参数：c"},
      {{"export", "--", "a", "b", "--c"}, "多余的参数：--c"},
      {{"publish", "x"}, "多余的参数：x"},
      {{"keygen"}, "keygen 缺少密钥文件参数"},
      {{"public-key", ""}, "public-key 缺少密钥文件参数"},
      {{"keygen", "", "b.pem"}, "keygen 缺少密钥文件参数"},
      {{"keygen", "a.pem", "b.pem"}, "多余的参数：b.pem"},
      {{"keygen", "--help", "x"}, "多余的参数：x"},
      {{"public-key", "x", "-h"}, "多余的参数：-h"},
  };
  for (const auto& [args, message] : refused) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = parseOptions(args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, message);
  }
  // Export takes the retired folder, the digest cache and the clients, and
  // no other option of the help's list.
  const auto listed = optionsInHelp(helpText());
  ASSERT_NE(std::find(listed.begin(), listed.end(), "--listen"), listed.end());
  for (const std::string& option : listed) {
    if (option == "--help" || option == "--version") continue;
    SCOPED_TRACE(option);
    auto r = parseOptions({"export", option + "=1", "a", "b"});
    if (option == "--retired") {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->RetiredFolder, "1");
    } else if (option == "--digest-cache") {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->DigestCache, "1");
    } else if (option == "--client") {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->ClientFiles, std::vector<std::string>{"1"});
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, "未知选项：" + option);
    }
  }
  EXPECT_NE(
      usageLine().find(
          "\n      quorvel-server export [--retired 文件夹] [--digest-cache 文件] [--client 文件] 文件夹 目标文件夹\n"),
      std::string::npos)
      << usageLine();
}

TEST(ServerOptions, SigningKeyAndKeyCommandsInTheHelp) {
  auto o = parseOptions({"--signing-key", "/etc/quorvel/key.pem", "--list-validity=365", "pub"});
  ASSERT_TRUE(o.ok()) << o.error().message;
  EXPECT_EQ(o->SigningKey, "/etc/quorvel/key.pem");
  EXPECT_EQ(o->ListValidityDays, 365);
  const std::string help = helpText();
  for (const char* word : {"--signing-key", "--list-validity", "\n签名密钥：\n  keygen 文件 ", "\n  public-key 文件 ",
                           "-DQUORVEL_LIST_KEYS", "\nexport："}) {
    EXPECT_NE(help.find(word), std::string::npos) << word;
  }
  for (const char* line : {"\n      quorvel-server keygen 文件\n", "\n      quorvel-server public-key 文件"}) {
    EXPECT_NE(usageLine().find(line), std::string::npos) << usageLine();
  }
}

TEST(ServerOptions, ClientsAreRepeatedAndClientInfoTakesItsFileAsWritten) {
  auto o = parseOptions({"--client", "win/quorvel.exe", "pub", "--client=linux/quorvel", "--signing-key", "k.pem"});
  ASSERT_TRUE(o.ok()) << o.error().message;
  EXPECT_EQ(o->ClientFiles, (std::vector<std::string>{"win/quorvel.exe", "linux/quorvel"}));
  EXPECT_EQ(parseOptions({"pub"})->ClientFiles, std::vector<std::string>{});
  auto empty = parseOptions({"--client=", "pub"});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "选项 --client 的参数不能为空");
  for (const char* file : {"quorvel.exe", "--client", "-x"}) {
    auto info = parseOptions({"client-info", file});
    ASSERT_TRUE(info.ok()) << info.error().message;
    EXPECT_EQ(info->Command->Name, "client-info");
    EXPECT_EQ(info->ClientInfoFile, file);
  }
  auto missing = parseOptions({"client-info"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "client-info 缺少客户端程序文件参数");
  const std::string help = helpText();
  EXPECT_NE(help.find("\n客户端程序：\n  client-info 文件 "), std::string::npos) << help;
  EXPECT_NE(helpBlock(help, "--client").find("需要 --signing-key"), std::string::npos) << help;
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
       "127.0.0.1",
       0,
       "old",
       "http://cdn/m/",
       "pub"},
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
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--help"}, "publish"},
      {{"pub", "-h"}, "publish"},
      {{"--listen", "1.2.3.4:5", "--help"}, "publish"},
      {{"--help", "--bogus"}, "publish"},
      {{"export", "--help"}, "export"},
      {{"keygen", "--help"}, "keygen"},
      {{"public-key", "-h"}, "public-key"},
  };
  for (const auto& [args, command] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto o = parseOptions(args);
    ASSERT_TRUE(o.ok()) << o.error().message;
    EXPECT_TRUE(o->ShowHelp);
    EXPECT_EQ(o->Command->Name, command);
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
      {{"--bogus", "--help"}, "未知选项：--bogus"},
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
      {{"pub", "--idle-timeout"}, "选项 --idle-timeout 缺少参数"},
      {{"--redirect-base", "https://cdn/{hash}/{name}", "pub"},
       "选项 --redirect-base 的占位符只能是 {sha256} 和 {name}：{hash}"},
      {{"--signing-key=", "pub"}, "选项 --signing-key 的参数不能为空"},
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
