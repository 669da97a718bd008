// options.cc
//
// One row per option: its name, help, the field it fills, its default and
// its limits. The parser, the help text and a new Options record read the
// rows, and the commands' rows (commands.h) say which options each command
// takes, so that an option is added, and its default changed, in one place.
// The table is built on first use and only read after that.
#include "server/options.h"

#include <charconv>
#include <string_view>

#include "common/display_width.h"
#include "server/commands.h"
#include "server/request.h"

namespace quorvel::server {
namespace {

Result<int> parsePort(const std::string& text) {
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return fail("端口无效：" + text);
  }
  return port;
}

// "ADDRESS:PORT", or "[IPV6]:PORT", into `host` and `port`.
Status parseListen(const std::string& value, std::string& hostField, int& portField) {
  auto bad = [&] { return fail("监听地址无效：" + value + "（应为 地址:端口，例如 127.0.0.1:25555）"); };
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

Status emptyValue(const std::string& name) { return fail("选项 " + name + " 的参数不能为空"); }

// The readers of the options that are neither a plain number nor a plain text.
Status readListen(const std::string&, const std::string& value, Options& o) {
  return parseListen(value, o.ListenHost, o.ListenPort);
}

Status readMetricsListen(const std::string&, const std::string& value, Options& o) {
  return parseListen(value, o.MetricsHost, o.MetricsPort);
}

Status readRedirectBase(const std::string& name, const std::string& value, Options& o) {
  if (value.empty()) return emptyValue(name);
  if (auto s = checkRedirectBase(value); !s) return fail("选项 " + name + " 的" + s.error().message);
  o.RedirectBase = value;
  return Ok{};
}

// --client may be given once for each client announced.
Status readClient(const std::string& name, const std::string& value, Options& o) {
  if (value.empty()) return emptyValue(name);
  o.ClientFiles.push_back(value);
  return Ok{};
}

// An option is one of three kinds, by the field its row sets: a whole
// number from Min to Max (Default until given), any text but the empty one
// (empty until given), or a value read by its own Read, which checks it and
// fills the fields (DefaultText is read the same way when the record is
// made; empty: the option is off until given).
struct OptionRow {
  std::string_view Name = {};       // "--listen"
  std::string_view ValueName = {};  // as shown in the usage and the help
  int Options::*Number = nullptr;
  int Default = 0;
  int Min = 0;
  int Max = 0;
  std::string Options::*Text = nullptr;
  Status (*Read)(const std::string& name, const std::string& value, Options&) = nullptr;
  std::string DefaultText = {};
  // Its lines in the help text, without their indent. "{default}", "{min}"
  // and "{max}" stand for the row's own, so that the help cannot drift
  // from what the parser does.
  std::string_view Help = {};
};

const std::vector<OptionRow>& optionTable() {
  static const std::vector<OptionRow> table = {
      {.Name = "--listen",
       .ValueName = "地址:端口",
       .Read = readListen,
       .DefaultText = "0.0.0.0:" + std::to_string(kDefaultPort),
       .Help = "监听的地址和端口，默认 {default}（客户端使用的端口）；\n"
               "IPv6 地址写在方括号中，如 [::1]:25555；端口 0 表示任选空闲端口"},
      {.Name = "--retired",
       .ValueName = "文件夹",
       .Text = &Options::RetiredFolder,
       .Help = "已停用版本所在的文件夹：其中的每个文件按名称和哈希值\n"
               "列入 \"delete\"，客户端会删除与之相同的本地文件；\n"
               "把旧版本移入该文件夹即可让玩家删除它"},
      {.Name = "--redirect-base",
       .ValueName = "URL",
       .Read = readRedirectBase,
       .Help = "下载请求以 302 重定向到 URL 后接转义后的文件名，\n"
               "由静态站点或 CDN 提供文件内容；URL 中可写占位符\n"
               "{sha256}（文件的哈希值）和 {name}（转义后的文件名），\n"
               "如 /files/{sha256}/{name}（经由缓存从本服务器取）或\n"
               "https://cdn.example.org/mods/{sha256}/{name}（见 export）；\n"
               "含 {sha256} 时只重定向列表中的文件"},
      {.Name = "--list-max-age",
       .ValueName = "秒",
       .Number = &Options::ListMaxAgeSeconds,
       .Default = 10,
       .Min = 0,
       .Max = 86'400,
       .Help = "缓存（CDN）保存列表和下载重定向的时长，默认 {default} 秒；\n"
               "0 表示每次都须向本服务器确认（no-cache）"},
      {.Name = "--max-connections",
       .ValueName = "数量",
       .Number = &Options::MaxConnections,
       .Default = 10'000,
       .Min = 1,
       .Max = 1'000'000,
       .Help = "同时打开的连接数上限，默认 {default}；超出时新连接立即被关闭；\n"
               "每个连接（下载时再加一个文件）占用一个文件描述符，\n"
               "打开文件数上限（ulimit -n）不够时上限自动降低"},
      {.Name = "--header-timeout",
       .ValueName = "秒",
       .Number = &Options::HeaderTimeoutSeconds,
       .Default = 15,
       .Min = 1,
       .Max = 86'400,
       .Help = "接收一个请求的请求头的时限，默认 {default} 秒；保持连接上的下一个请求\n"
               "另加空闲时限；超时的连接被断开"},
      {.Name = "--idle-timeout",
       .ValueName = "秒",
       .Number = &Options::IdleTimeoutSeconds,
       .Default = 60,
       .Min = 1,
       .Max = 86'400,
       .Help = "连接上双向都没有数据的时限，默认 {default} 秒；超时的连接被断开"},
      {.Name = "--settle-seconds",
       .ValueName = "秒",
       .Number = &Options::SettleSeconds,
       .Default = 3,
       .Min = 0,
       .Max = 600,
       .Help = "新建或修改的文件须这么久没有变化、且修改时间至少这么久以前\n"
               "才会列出，默认 {default} 秒（{min} 到 {max}）；\n"
               "用 mv 从同一文件系统移入的文件（修改时间已够早）立即列出"},
      {.Name = "--digest-cache",
       .ValueName = "文件",
       .Text = &Options::DigestCache,
       .Help = "把算出的哈希值保存在该文件中：重启时，标识（设备、inode、\n"
               "大小、修改时间和状态改变时间）未变的文件直接取用其哈希值，\n"
               "不再读取；默认不保存；文件损坏、被截断或属于另一文件夹时\n"
               "整个忽略并重写"},
      {.Name = "--signing-key",
       .ValueName = "文件",
       .Text = &Options::SigningKey,
       .Help = "用该 P-256 私钥（PEM，仅所有者可读）为列表签名：每份列表带上\n"
               "\"issued\" 和 \"expires\"，签名放在 Quorvel-Signature 响应头中；\n"
               "用其公钥构建的客户端只接受这样签名的列表"},
      {.Name = "--list-validity",
       .ValueName = "天",
       .Number = &Options::ListValidityDays,
       .Default = 7,
       .Min = 1,
       .Max = 365,
       .Help = "签名列表的有效期，默认 {default} 天；列表每天至少重新签名一次"},
      {.Name = "--client",
       .ValueName = "文件",
       .Read = readClient,
       .Help = "在列表中公布这个 Quorvel 客户端程序（每个平台一个，可多次给出）：\n"
               "其平台、版本（取自文件中的自述，见 client-info）、哈希值和大小；\n"
               "版本更高的客户端从 /files/哈希值/名称 下载它，替换自己；\n"
               "需要 --signing-key，且该客户端须信任其公钥；文件被替换后列表随之更新"},
      {.Name = "--access-log",
       .ValueName = "文件",
       .Text = &Options::AccessLog,
       .Help = "访问日志（nginx 的 combined 格式，每个请求一行）写入该文件，\n"
               "收到 SIGUSR1 时按名称重新打开（供 logrotate 轮转）；\n"
               "off 表示不记录；默认写到标准错误，与事件日志并列"},
      {.Name = "--metrics-listen",
       .ValueName = "地址:端口",
       .Read = readMetricsListen,
       .Help = "在该地址另开一个监听，以 Prometheus 文本格式提供 /metrics；\n"
               "默认不开；玩家使用的端口上没有 /metrics"},
  };
  return table;
}

const OptionRow* findOption(std::string_view name) {
  for (const auto& row : optionTable()) {
    if (row.Name == name) return &row;
  }
  return nullptr;
}

bool takes(const CommandRow& command, const OptionRow& option) {
  for (std::string_view name : command.Takes) {
    if (name == option.Name) return true;
  }
  return false;
}

// Checks `value` against the row and stores it.
Status apply(const OptionRow& row, const std::string& name, const std::string& value, Options& options) {
  if (row.Number != nullptr) {
    int number = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || number < row.Min ||
        number > row.Max) {
      return fail("选项 " + name + " 的参数应为 " + std::to_string(row.Min) + " 到 " + std::to_string(row.Max) +
                  " 之间的整数：" + value);
    }
    options.*row.Number = number;
    return Ok{};
  }
  if (row.Text != nullptr) {
    if (value.empty()) return emptyValue(name);
    options.*row.Text = value;
    return Ok{};
  }
  return row.Read(name, value, options);
}

// The row's help with its own default and limits written in.
std::string helpOf(const OptionRow& row) {
  const std::pair<std::string_view, std::string> fills[] = {
      {"{default}", row.Number != nullptr ? std::to_string(row.Default) : row.DefaultText},
      {"{min}", std::to_string(row.Min)},
      {"{max}", std::to_string(row.Max)},
  };
  std::string help(row.Help);
  for (const auto& [mark, fill] : fills) {
    for (auto at = help.find(mark); at != std::string::npos; at = help.find(mark, at + fill.size())) {
      help.replace(at, mark.size(), fill);
    }
  }
  return help;
}

constexpr std::size_t kHelpColumn = 27;

std::string operandNames(const CommandRow& command) {
  std::string text;
  for (const auto& operand : command.Operands) text += " " + std::string(operand.Name);
  return text;
}

// keygen FILE and public-key FILE: what follows the word is taken as written.
Result<Options> parseVerbatim(const std::vector<std::string>& rest, Options options) {
  const CommandRow& command = *options.Command;
  if (rest.size() == 1 && (rest[0] == "--help" || rest[0] == "-h")) {
    options.ShowHelp = true;
    return options;
  }
  for (std::size_t i = 0; i < command.Operands.size(); ++i) {
    if (i >= rest.size() || rest[i].empty()) return fail(std::string(command.Operands[i].Missing));
    options.*command.Operands[i].Field = rest[i];
  }
  if (rest.size() > command.Operands.size()) return fail("多余的参数：" + rest[command.Operands.size()]);
  return options;
}

}  // namespace

Options::Options() : Command(&commandTable().front()) {
  for (const auto& row : optionTable()) {
    if (row.Number != nullptr) {
      this->*row.Number = row.Default;
    } else if (row.Read != nullptr && !row.DefaultText.empty()) {
      // A row's default reads as any value would; the tests show each does.
      static_cast<void>(row.Read(std::string(row.Name), row.DefaultText, *this));
    }
  }
}

Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options options;
  const auto& commands = commandTable();
  std::size_t first = 0;
  for (std::size_t c = 1; c < commands.size() && !args.empty(); ++c) {
    if (args[0] == commands[c].Name) {
      options.Command = &commands[c];
      first = 1;
      break;
    }
  }
  const CommandRow& command = *options.Command;
  if (command.Verbatim) return parseVerbatim({args.begin() + first, args.end()}, std::move(options));

  std::vector<std::string> positional;
  bool optionsEnded = false;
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
    const OptionRow* row = findOption(name);
    if (row == nullptr || !takes(command, *row)) return fail("未知选项：" + name);
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("选项 " + name + " 缺少参数");
      value = args[++i];
    }
    if (auto s = apply(*row, name, value, options); !s) return s.error();
  }
  const auto& operands = command.Operands;
  if (positional.size() < operands.size()) return fail(std::string(operands[positional.size()].Missing));
  if (positional.size() > operands.size()) return fail("多余的参数：" + positional[operands.size()]);
  for (std::size_t i = 0; i < operands.size(); ++i) options.*operands[i].Field = positional[i];
  return options;
}

std::string usageLine() {
  const std::string program = "quorvel-server";
  const std::string start = "用法：" + program;
  const std::string indent(displayWidth(start), ' ');
  // The other commands, each on a line of its own under the program's name.
  const std::string under(displayWidth(start) - program.size(), ' ');
  std::string text;
  for (const auto& command : commandTable()) {
    const bool first = &command == &commandTable().front();  // publishing: no word
    std::string line = first ? start : "\n" + under + program + " " + std::string(command.Name);
    std::size_t width = displayWidth(line);
    for (const auto& row : optionTable()) {
      if (!takes(command, row)) continue;
      std::string item = " [" + std::string(row.Name) + " " + std::string(row.ValueName) + "]";
      if (width + displayWidth(item) > 100) {
        line += "\n" + indent;
        width = indent.size();
      }
      line += item;
      width += displayWidth(item);
    }
    text += line + operandNames(command);
  }
  return text;
}

std::string helpText() {
  const auto& commands = commandTable();
  std::string text = usageLine() + "\n\n" + std::string(commands.front().Help) + "\n选项：\n";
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
  for (const auto& row : optionTable()) {
    addOption(std::string(row.Name) + " " + std::string(row.ValueName), helpOf(row));
  }
  addOption("--help", "显示本说明");
  addOption("--version", "显示版本号");
  std::string_view heading;
  for (const auto& command : commands) {
    if (command.Heading.empty()) continue;
    if (command.Heading != heading) text += "\n" + std::string(command.Heading) + "：\n";
    heading = command.Heading;
    addOption(std::string(command.Name) + operandNames(command), command.Help);
  }
  // What the running publisher reports, and the signals it heeds.
  text +=
      "\n"
      "就绪后在标准输出打印一行监听地址。列表发布、文件跳过、达到上限等事件在\n"
      "标准错误记录，每行以本地时间开头。由 systemd 启动（Type=notify）时，首个\n"
      "完整列表发布后通知就绪，并在状态中给出已发布的文件数。\n"
      "收到 SIGINT 或 SIGTERM 后停止；收到 SIGUSR1 后重新打开访问日志文件。\n";
  for (std::size_t c = 1; c < commands.size(); ++c) {
    if (commands[c].Heading.empty()) text += "\n" + std::string(commands[c].Help);
  }
  return text;
}

std::string hostForAddress(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

}  // namespace quorvel::server
