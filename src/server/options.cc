// options.cc
//
// One table of the publisher's options: the parser and the help text both
// read it, so that an option is added in one place.
#include "server/options.h"

#include <charconv>
#include <functional>
#include <string_view>

#include "common/display_width.h"
#include "server/request.h"

namespace quorvel::server {
namespace {

Result<int> parsePort(const std::string& text) {
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 0 ||
      port > 65535) {
    return fail("端口无效：" + text);
  }
  return port;
}

// "ADDRESS:PORT", or "[IPV6]:PORT", into `host` and `port`.
Status parseListen(const std::string& value, std::string& hostField, int& portField) {
  auto bad = [&] {
    return fail("监听地址无效：" + value + "（应为 地址:端口，例如 127.0.0.1:25555）");
  };
  std::string host;
  std::string port;
  if (!value.empty() && value.front() == '[') {
    auto close = value.find("]:");
    if (close == std::string::npos) return bad();
    host = value.substr(1, close - 1);
    port = value.substr(close + 2);
  } else {
    auto colon = value.rfind(':');
    if (colon == std::string::npos) return bad();
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
    if (host.find(':') != std::string::npos) return bad();  // IPv6 needs brackets
  }
  if (host.empty()) return bad();
  auto number = parsePort(port);
  if (!number) return bad();
  hostField = host;
  portField = *number;
  return Ok{};
}

constexpr int kMaxConnectionsLimit = 1'000'000;
constexpr int kMaxTimeoutSeconds = 86'400;
constexpr int kMaxSettleSeconds = 600;

using Apply = std::function<Status(const std::string& name, const std::string& value, Options&)>;

// A whole number from `min` to `max`, stored in `field`.
Apply number(int Options::*field, int min, int max) {
  return [field, min, max](const std::string& name, const std::string& text, Options& options) -> Status {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
      return fail("选项 " + name + " 的参数应为 " + std::to_string(min) + " 到 " + std::to_string(max) +
                  " 之间的整数：" + text);
    }
    options.*field = value;
    return Ok{};
  };
}

// Any text but the empty one, stored in `field`.
Apply text(std::string Options::*field) {
  return [field](const std::string& name, const std::string& value, Options& options) -> Status {
    if (value.empty()) return fail("选项 " + name + " 的参数不能为空");
    options.*field = value;
    return Ok{};
  };
}

struct OptionSpec {
  std::string_view Name;       // "--listen"
  std::string_view ValueName;  // as shown in the usage and the help
  std::string Help;            // its lines in the help text, without their indent
  Apply Set;
  bool ForExport = false;      // also taken by the export command
};

const std::vector<OptionSpec>& optionTable() {
  static const std::vector<OptionSpec> table = {
      {"--listen", "地址:端口",
       "监听的地址和端口，默认 0.0.0.0:" + std::to_string(kDefaultPort) +
           "（客户端使用的端口）；\n"
           "IPv6 地址写在方括号中，如 [::1]:25555；端口 0 表示任选空闲端口",
       [](const std::string&, const std::string& value, Options& o) {
         return parseListen(value, o.ListenHost, o.ListenPort);
       }},
      {"--retired", "文件夹",
       "已停用版本所在的文件夹：其中的每个文件按名称和哈希值\n"
       "列入 \"delete\"，客户端会删除与之相同的本地文件；\n"
       "把旧版本移入该文件夹即可让玩家删除它",
       text(&Options::RetiredFolder), true},
      {"--redirect-base", "URL",
       "下载请求以 302 重定向到 URL 后接转义后的文件名，\n"
       "由静态站点或 CDN 提供文件内容；URL 中可写占位符\n"
       "{sha256}（文件的哈希值）和 {name}（转义后的文件名），\n"
       "如 /files/{sha256}/{name}（经由缓存从本服务器取）或\n"
       "https://cdn.example.org/mods/{sha256}/{name}（见 export）；\n"
       "含 {sha256} 时只重定向列表中的文件",
       [](const std::string& name, const std::string& value, Options& o) -> Status {
         if (value.empty()) return fail("选项 " + name + " 的参数不能为空");
         if (auto s = checkRedirectBase(value); !s) return fail("选项 " + name + " 的" + s.error().message);
         o.RedirectBase = value;
         return Ok{};
       }},
      {"--list-max-age", "秒",
       "缓存（CDN）保存列表和下载重定向的时长，默认 " + std::to_string(kDefaultListMaxAgeSeconds) +
           " 秒；\n"
           "0 表示每次都须向本服务器确认（no-cache）",
       number(&Options::ListMaxAgeSeconds, 0, kMaxTimeoutSeconds)},
      {"--max-connections", "数量",
       "同时打开的连接数上限，默认 " + std::to_string(kDefaultMaxConnections) +
           "；超出时新连接立即被关闭；\n"
           "每个连接（下载时再加一个文件）占用一个文件描述符，\n"
           "打开文件数上限（ulimit -n）不够时上限自动降低",
       number(&Options::MaxConnections, 1, kMaxConnectionsLimit)},
      {"--header-timeout", "秒",
       "接收一个请求的请求头的时限，默认 " + std::to_string(kDefaultHeaderTimeoutSeconds) +
           " 秒；保持连接上的下一个请求\n"
           "另加空闲时限；超时的连接被断开",
       number(&Options::HeaderTimeoutSeconds, 1, kMaxTimeoutSeconds)},
      {"--idle-timeout", "秒",
       "连接上双向都没有数据的时限，默认 " + std::to_string(kDefaultIdleTimeoutSeconds) + " 秒；超时的连接被断开",
       number(&Options::IdleTimeoutSeconds, 1, kMaxTimeoutSeconds)},
      {"--settle-seconds", "秒",
       "新建或修改的文件须这么久没有变化、且修改时间至少这么久以前\n"
       "才会列出，默认 " + std::to_string(kDefaultSettleSeconds) +
           " 秒（0 到 " + std::to_string(kMaxSettleSeconds) +
           "）；\n"
           "用 mv 从同一文件系统移入的文件（修改时间已够早）立即列出",
       number(&Options::SettleSeconds, 0, kMaxSettleSeconds)},
      {"--signing-key", "文件",
       "用该 P-256 私钥（PEM，仅所有者可读）为列表签名：每份列表带上\n"
       "\"issued\" 和 \"expires\"，签名放在 Quorvel-Signature 响应头中；\n"
       "用其公钥构建的客户端只接受这样签名的列表",
       text(&Options::SigningKey)},
      {"--list-validity", "天",
       "签名列表的有效期，默认 " + std::to_string(kDefaultListValidityDays) +
           " 天；列表每天至少重新签名一次",
       number(&Options::ListValidityDays, 1, kMaxListValidityDays)},
      {"--access-log", "文件",
       "访问日志（nginx 的 combined 格式，每个请求一行）写入该文件，\n"
       "收到 SIGUSR1 时按名称重新打开（供 logrotate 轮转）；\n"
       "off 表示不记录；默认写到标准错误，与事件日志并列",
       text(&Options::AccessLog)},
      {"--metrics-listen", "地址:端口",
       "在该地址另开一个监听，以 Prometheus 文本格式提供 /metrics；\n"
       "默认不开；玩家使用的端口上没有 /metrics",
       [](const std::string&, const std::string& value, Options& o) {
         return parseListen(value, o.MetricsHost, o.MetricsPort);
       }},
  };
  return table;
}

const OptionSpec* findOption(std::string_view name) {
  for (const auto& spec : optionTable()) {
    if (spec.Name == name) return &spec;
  }
  return nullptr;
}

constexpr std::size_t kHelpColumn = 27;

}  // namespace

Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options options;
  if (!args.empty() && (args[0] == "keygen" || args[0] == "public-key")) {
    options.Run = args[0] == "keygen" ? Options::Command::Keygen : Options::Command::PublicKey;
    if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) {
      options.ShowHelp = true;
      return options;
    }
    if (args.size() < 2 || args[1].empty()) return fail(args[0] + " 缺少密钥文件参数");
    if (args.size() > 2) return fail("多余的参数：" + args[2]);
    options.KeyFile = args[1];
    return options;
  }
  std::vector<std::string> positional;
  bool optionsEnded = false;
  std::size_t first = 0;
  if (!args.empty() && args[0] == kExportCommand) {
    options.Run = Options::Command::Export;
    first = 1;
  }
  for (std::size_t i = first; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg.size() < 2 || arg.compare(0, 1, "-") != 0) {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      options.ShowHelp = true;
      return options;
    }
    if (arg == "--version") {
      options.ShowVersion = true;
      return options;
    }
    std::string name = arg;
    std::string value;
    bool hasValue = false;
    if (auto eq = arg.find('='); eq != std::string::npos && arg.compare(0, 2, "--") == 0) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    const OptionSpec* spec = findOption(name);
    if (spec == nullptr || (options.Run == Options::Command::Export && !spec->ForExport)) return fail("未知选项：" + name);
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("选项 " + name + " 缺少参数");
      value = args[++i];
    }
    if (auto s = spec->Set(name, value, options); !s) return s.error();
  }
  if (positional.empty()) return fail("缺少要发布的文件夹");
  const std::size_t wanted = options.Run == Options::Command::Export ? 2 : 1;
  if (positional.size() < wanted) return fail("缺少导出的目标文件夹");
  if (positional.size() > wanted) return fail("多余的参数：" + positional[wanted]);
  options.Folder = positional[0];
  if (options.Run == Options::Command::Export) options.ExportFolder = positional[1];
  return options;
}

std::string usageLine() {
  const std::string program = "quorvel-server";
  const std::string start = "用法：" + program;
  const std::string indent(displayWidth(start), ' ');
  std::string text = start;
  std::size_t width = displayWidth(start);
  for (const auto& spec : optionTable()) {
    std::string item = " [" + std::string(spec.Name) + " " + std::string(spec.ValueName) + "]";
    if (width + displayWidth(item) > 100) {
      text += "\n" + indent;
      width = indent.size();
    }
    text += item;
    width += displayWidth(item);
  }
  // The other commands, each on a line of its own under the program's name.
  const std::string under(displayWidth(start) - program.size(), ' ');
  text += " 文件夹\n" + under + program + " " + std::string(kExportCommand);
  for (const auto& spec : optionTable()) {
    if (spec.ForExport) text += " [" + std::string(spec.Name) + " " + std::string(spec.ValueName) + "]";
  }
  return text + " 文件夹 目标文件夹\n" + under + program + " keygen 文件\n" + under + program + " public-key 文件";
}

std::string helpText() {
  std::string text = usageLine() +
                     "\n"
                     "\n"
                     "发布“文件夹”中直接存放的每个普通文件，供 quorvel 客户端同步。\n"
                     "  GET /list                 列出每个文件的名称和 SHA-256 哈希值（JSON）\n"
                     "  GET /download?file=名称   下载其中一个文件（支持 Range 断点续传）\n"
                     "  GET /files/哈希值/名称    按哈希值下载发布或停用文件夹中的当前版本，可缓存一年\n"
                     "列表随文件夹的变化自动更新，无需重启：新建或修改的文件稳定后列出（见\n"
                     "--settle-seconds），只有发生变化的文件才会重新计算哈希值。隐藏文件、上传或编辑\n"
                     "中的临时文件、Windows 无法保存的文件名和不完整的压缩包不会发布，并逐个记入日志。\n"
                     "启动后首次计算完所有哈希值之前，/list 回答 503。\n"
                     "\n"
                     "选项：\n";
  auto addOption = [&text](std::string_view head, std::string_view help) {
    std::string line = "  " + std::string(head);
    std::size_t width = displayWidth(line);
    line += width + 1 < kHelpColumn ? std::string(kHelpColumn - width, ' ') : std::string(" ");
    text += line;
    for (std::size_t start = 0;;) {
      auto end = help.find('\n', start);
      text += std::string(help.substr(start, end - start)) + "\n";
      if (end == std::string_view::npos) break;
      start = end + 1;
      text += std::string(kHelpColumn, ' ');
    }
  };
  for (const auto& spec : optionTable()) {
    addOption(std::string(spec.Name) + " " + std::string(spec.ValueName), spec.Help);
  }
  addOption("--help", "显示本说明");
  addOption("--version", "显示版本号");
  text +=
      "\n"
      "签名密钥：\n";
  addOption("keygen 文件", "生成新的 P-256 签名密钥，写入新文件（权限 0600，不覆盖已有文件），\n"
                           "并打印其公钥，供构建客户端时用 -DQUORVEL_LIST_KEYS=公钥 传入");
  addOption("public-key 文件", "打印已有签名密钥（SEC1 或 PKCS#8 PEM）的公钥");
  text +=
      "\n"
      "就绪后在标准输出打印一行监听地址。列表发布、文件跳过、达到上限等事件在\n"
      "标准错误记录，每行以本地时间开头。由 systemd 启动（Type=notify）时，首个\n"
      "完整列表发布后通知就绪，并在状态中给出已发布的文件数。\n"
      "收到 SIGINT 或 SIGTERM 后停止；收到 SIGUSR1 后重新打开访问日志文件。\n"
      "\n"
      "export：把服务器会发布的每个文件（按同样的规则）放到 目标文件夹/哈希值/名称，\n"
      "供对象存储或静态站点使用（再用同步工具上传，如 rclone sync）：同一文件系统上\n"
      "建硬链接，否则复制并核对哈希值；已有的完整条目跳过，不删除任何条目。\n";
  return text;
}

std::string hostForAddress(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

}  // namespace quorvel::server
