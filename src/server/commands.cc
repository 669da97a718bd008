// commands.cc
//
// The command table, and the functions that run publishing, export, the
// two key commands and client-info once the command line is read. Each runs on the main
// thread; publishing starts the server's threads and a thread that waits
// for signals.
#include "server/commands.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "common/path.h"
#include "server/access_log.h"
#include "server/client_files.h"
#include "server/export.h"
#include "server/folders.h"
#include "server/http_front.h"
#include "server/log_writer.h"
#include "server/readiness.h"
#include "server/service.h"
#include "server/signing.h"

namespace quorvel::server {
namespace {

// keygen and public-key: the key's line on standard output, the note and
// any failure on standard error.
int keyCommandDone(const Result<KeyCommandOutput>& done) {
  if (!done) {
    std::cerr << "错误：" << done.error().message << "\n";
    return 1;
  }
  std::cout << done->Out << std::flush;
  std::cerr << done->Note;
  return 0;
}

int runKeygen(const Options& options) { return keyCommandDone(keygenCommand(options.KeyFile)); }

int runPublicKey(const Options& options) { return keyCommandDone(publicKeyCommand(options.KeyFile)); }

Status checkFolder(const std::string& path) {
  auto entries = systemFolders().list(path);
  if (!entries) return entries.error();
  return Ok{};
}

int runClientInfo(const Options& options) {
  auto client = readClientFile(options.ClientInfoFile);
  if (!client) {
    std::cerr << "错误：" << client.error().message << "\n";
    return 1;
  }
  std::cout << clientInfoText(*client) << std::flush;
  return 0;
}

// A digest cache inside a folder it lists would be listed itself, and each
// write of it a change to digest and publish.
Status checkDigestCachePlace(const Options& options) {
  if (options.DigestCache.empty()) return Ok{};
  std::string parent = fromFsPath(toFsPath(options.DigestCache).parent_path());
  auto cacheFolder = systemFolders().stampOfPath(parent.empty() ? "." : parent);
  if (!cacheFolder) return Ok{};  // it cannot be written, which is logged when it is tried
  for (const std::string& folder : {options.Folder, options.RetiredFolder}) {
    if (folder.empty()) continue;
    auto listed = systemFolders().stampOfPath(folder);
    if (listed && listed->Device == cacheFolder->Device && listed->Inode == cacheFolder->Inode) {
      return fail("摘要缓存文件不能放在它所列出的文件夹 " + folder + " 中：" + options.DigestCache);
    }
  }
  return Ok{};
}

int runExport(const Options& options) {
  if (auto s = checkDigestCachePlace(options); !s) {
    std::cerr << "错误：" << s.error().message << "\n";
    return 1;
  }
  // The clients as the server would take them, but for the key: export
  // signs nothing.
  if (auto clients = readAnnouncedClients(options.ClientFiles, {}); !clients) {
    std::cerr << "错误：" << clients.error().message << "\n";
    return 1;
  }
  LogWriter logWriter(stderr);
  auto summary = exportByDigest(options.Folder, options.RetiredFolder, options.ExportFolder,
                                std::int64_t{options.SettleSeconds} * 1'000'000'000, logWriter.sink(), systemFolders(),
                                systemClock(), options.ClientFiles, options.DigestCache);
  logWriter.flush();
  if (!summary) {
    std::cerr << "错误：" << summary.error().message << "\n";
    return 1;
  }
  std::cout << exportSummaryText(*summary) << std::endl;
  return summary->Failed == 0 ? 0 : 1;
}

int runPublish(const Options& options) {
  if (auto s = checkFolder(options.Folder); !s) {
    std::cerr << "错误：无法读取发布文件夹 - " << s.error().message << "\n";
    return 1;
  }
  if (!options.RetiredFolder.empty()) {
    if (auto s = checkFolder(options.RetiredFolder); !s) {
      std::cerr << "错误：无法读取停用文件夹 - " << s.error().message << "\n";
      return 1;
    }
  }
  if (auto s = checkDigestCachePlace(options); !s) {
    std::cerr << "错误：" << s.error().message << "\n";
    return 1;
  }

  std::shared_ptr<const ListSigning> signing;
  if (!options.SigningKey.empty()) {
    auto key = readSigningKey(options.SigningKey);
    if (!key) {
      std::cerr << "错误：" << key.error().message << "\n";
      return 1;
    }
    signing = std::make_shared<const ListSigning>(
        listSigning(std::make_shared<const SigningKey>(std::move(*key)), options.ListValidityDays));
  }
  // A client takes only a signed list, and only one signed with a key it
  // knows: announcing it otherwise would update nobody, or lock everyone out.
  if (!options.ClientFiles.empty()) {
    if (!signing) {
      std::cerr << "错误：无法公布客户端 " << options.ClientFiles.front()
                << " - 需要 --signing-key：客户端只接受签名的列表，未签名的列表里公布的版本不会被采用\n";
      return 1;
    }
    if (auto clients = readAnnouncedClients(options.ClientFiles, signing->Key->publicKeyLine()); !clients) {
      std::cerr << "错误：" << clients.error().message << "\n";
      return 1;
    }
  }

  // Before any thread starts, so that only the waiting thread sees the signals.
  prepareStopSignals();

  LogWriter logWriter(stderr);
  LogSink log = logWriter.sink();
  auto accessLog = AccessLog::open(options.AccessLog, logWriter);
  if (!accessLog) {
    std::cerr << "错误：无法打开访问日志 - " << accessLog.error().message << "\n";
    return 1;
  }
  const char* notifySocket = std::getenv("NOTIFY_SOCKET");
  Readiness readiness(notifySocket != nullptr ? notifySocket : "", log);

  std::string host = options.ListenHost;
  HttpFront front(options, log, signing, accessLog->get(),
                  [&readiness](const ListDocument& doc) { readiness.listChanged(doc); });
  auto port = front.bind();
  if (!port) {
    std::cerr << "错误：" << port.error().message << "\n";
    return 1;
  }
  std::cout << "quorvel-server 正在监听 " << hostForAddress(host) << ":" << *port << "，发布文件夹 " << options.Folder
            << std::endl;
  readiness.listChanged(ListDocument{});  // digesting, until the first list is out
  if (front.metricsPort() >= 0) {
    std::cout << "指标地址 http://" << hostForAddress(options.MetricsHost) << ":" << front.metricsPort() << "/metrics"
              << std::endl;
  }

  // Joined before `front` and `log` go out of scope: it still uses them
  // after run() has returned, while stop() finishes.
  AccessLog* access = accessLog->get();
  std::thread stopper([&front, &log, &readiness, access] {
    while (waitForSignal() == ServerSignal::ReopenLog) {
      if (access == nullptr || access->path().empty()) continue;
      if (auto s = access->reopen(); !s) {
        log("无法重新打开访问日志，继续写入原文件 - " + s.error().message);
      } else {
        log("已重新打开访问日志 " + access->path());
      }
    }
    readiness.stopping();
    log("收到停止信号，正在停止");
    front.stop();
  });

  auto served = front.run();
  if (!served) {
    std::cerr << "错误：" << served.error().message << "\n";
    // No signal came, so the stopper still waits for one and would then use
    // `front`: end the process without destroying what it refers to.
    stopper.detach();
    logWriter.flush();
    std::exit(1);
  }
  // run() ends well only through stop(), so the stopper is done or nearly.
  stopper.join();
  log("已停止");
  return 0;
}

}  // namespace

const std::vector<CommandRow>& commandTable() {
  static const std::vector<CommandRow> table = {
      {.Name = "publish",
       .Operands = {{"文件夹", "缺少要发布的文件夹", &Options::Folder}},
       .Takes = {"--listen", "--retired", "--redirect-base", "--list-max-age", "--max-connections", "--header-timeout",
                 "--idle-timeout", "--settle-seconds", "--digest-cache", "--signing-key", "--list-validity", "--client",
                 "--access-log", "--metrics-listen"},
       .Help = "发布“文件夹”中直接存放的每个普通文件，供 quorvel 客户端同步。\n"
               "  GET /list                 列出每个文件的名称和 SHA-256 哈希值（JSON）\n"
               "  GET /download?file=名称   下载其中一个文件（支持 Range 断点续传）\n"
               "  GET /files/哈希值/名称    按哈希值下载发布或停用文件夹中的当前版本，可缓存一年\n"
               "列表随文件夹的变化自动更新，无需重启：新建或修改的文件稳定后列出（见\n"
               "--settle-seconds），只有发生变化的文件才会重新计算哈希值。隐藏文件、上传或编辑\n"
               "中的临时文件、Windows 无法保存的文件名和不完整的压缩包不会发布，并逐个记入日志。\n"
               "启动后首次计算完所有哈希值之前，/list 回答 503；用 --digest-cache 时，\n"
               "只有上次运行以来有改动的文件才须计算。\n",
       .Run = runPublish},
      {.Name = "export",
       .Operands = {{"文件夹", "缺少要发布的文件夹", &Options::Folder},
                    {"目标文件夹", "缺少导出的目标文件夹", &Options::ExportFolder}},
       .Takes = {"--retired", "--digest-cache", "--client"},
       .Help = "export：把服务器会发布的每个文件（按同样的规则）放到 目标文件夹/哈希值/名称，\n"
               "供对象存储或静态站点使用（再用同步工具上传，如 rclone sync）：同一文件系统上\n"
               "建硬链接，否则复制并核对哈希值；已有的完整条目跳过，不删除任何条目。\n"
               "--digest-cache 的规则与发布时相同。\n"
               "--client 给出的客户端程序也一样导出，供 --redirect-base 指向的存储提供下载。\n",
       .Run = runExport},
      {.Name = "keygen",
       .Operands = {{"文件", "keygen 缺少密钥文件参数", &Options::KeyFile}},
       .Verbatim = true,
       .Heading = "签名密钥",
       .Help = "生成新的 P-256 签名密钥，写入新文件（权限 0600，不覆盖已有文件），\n"
               "并打印其公钥，供构建客户端时用 -DQUORVEL_LIST_KEYS=公钥 传入",
       .Run = runKeygen},
      {.Name = "public-key",
       .Operands = {{"文件", "public-key 缺少密钥文件参数", &Options::KeyFile}},
       .Verbatim = true,
       .Heading = "签名密钥",
       .Help = "打印已有签名密钥（SEC1 或 PKCS#8 PEM）的公钥",
       .Run = runPublicKey},
      {.Name = "client-info",
       .Operands = {{"文件", "client-info 缺少客户端程序文件参数", &Options::ClientInfoFile}},
       .Verbatim = true,
       .Heading = "客户端程序",
       .Help = "打印客户端程序文件中的自述（不运行它）：平台、版本、构建时的服务器地址、\n"
               "大小、SHA-256 和内置列表公钥的指纹",
       .Run = runClientInfo},
  };
  return table;
}

}  // namespace quorvel::server
