// main.cc
//
// quorvel-server: publishes a folder of mod files for the quorvel client, or
// with "export" lays them out by digest for object storage.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "server/export.h"
#include "common/version.h"
#include "server/folders.h"
#include "server/access_log.h"
#include "server/log_writer.h"
#include "server/options.h"
#include "server/readiness.h"
#include "server/server.h"
#include "server/service.h"
#include "server/signing.h"

namespace {

using namespace quorvel;
using namespace quorvel::server;

int usageError(const std::string& message) {
  std::cerr << "错误：" << message << "\n" << usageLine() << "\n运行 quorvel-server --help 查看说明\n";
  return 2;
}

// keygen and public-key: the key's line on standard output, the note and
// any failure on standard error.
int keyCommand(const Options& options) {
  auto done = options.Run == Options::Command::Keygen ? keygenCommand(options.KeyFile) : publicKeyCommand(options.KeyFile);
  if (!done) {
    std::cerr << "错误：" << done.error().message << "\n";
    return 1;
  }
  std::cout << done->Out << std::flush;
  std::cerr << done->Note;
  return 0;
}

Status checkFolder(const std::string& path) {
  auto entries = systemFolders().list(path);
  if (!entries) return entries.error();
  return Ok{};
}

int runExport(const Options& options) {
  LogWriter logWriter(stderr);
  auto summary = exportByDigest(options.Folder, options.RetiredFolder, options.ExportFolder,
                                std::int64_t{options.SettleSeconds} * 1'000'000'000, logWriter.sink());
  logWriter.flush();
  if (!summary) {
    std::cerr << "错误：" << summary.error().message << "\n";
    return 1;
  }
  std::cout << exportSummaryText(*summary) << std::endl;
  return summary->Failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) return usageError(options.error().message);
  if (options->ShowHelp) {
    std::cout << helpText();
    return 0;
  }
  if (options->ShowVersion) {
    std::cout << "quorvel-server " << kVersion << "\n";
    return 0;
  }
  if (options->Run == Options::Command::Export) return runExport(*options);
  if (options->Run != Options::Command::Publish) return keyCommand(*options);
  if (auto s = checkFolder(options->Folder); !s) {
    std::cerr << "错误：无法读取发布文件夹 - " << s.error().message << "\n";
    return 1;
  }
  if (!options->RetiredFolder.empty()) {
    if (auto s = checkFolder(options->RetiredFolder); !s) {
      std::cerr << "错误：无法读取停用文件夹 - " << s.error().message << "\n";
      return 1;
    }
  }

  std::shared_ptr<const ListSigning> signing;
  if (!options->SigningKey.empty()) {
    auto key = readSigningKey(options->SigningKey);
    if (!key) {
      std::cerr << "错误：" << key.error().message << "\n";
      return 1;
    }
    signing = std::make_shared<const ListSigning>(
        listSigning(std::make_shared<const SigningKey>(std::move(*key)), options->ListValidityDays));
  }

  // Before any thread starts, so that only the waiting thread sees the signals.
  prepareStopSignals();

  LogWriter logWriter(stderr);
  LogSink log = logWriter.sink();
  auto accessLog = AccessLog::open(options->AccessLog, logWriter);
  if (!accessLog) {
    std::cerr << "错误：无法打开访问日志 - " << accessLog.error().message << "\n";
    return 1;
  }
  const char* notifySocket = std::getenv("NOTIFY_SOCKET");
  Readiness readiness(notifySocket != nullptr ? notifySocket : "", log);

  std::string host = options->ListenHost;
  Publisher publisher(*options, log, signing, accessLog->get(),
                      [&readiness](const ListDocument& doc) { readiness.listChanged(doc); });
  auto port = publisher.bind();
  if (!port) {
    std::cerr << "错误：" << port.error().message << "\n";
    return 1;
  }
  std::cout << "quorvel-server 正在监听 " << hostForAddress(host) << ":" << *port << "，发布文件夹 "
            << options->Folder << std::endl;
  readiness.listChanged(ListDocument{});  // digesting, until the first list is out
  if (publisher.metricsPort() >= 0) {
    std::cout << "指标地址 http://" << hostForAddress(options->MetricsHost) << ":" << publisher.metricsPort()
              << "/metrics" << std::endl;
  }

  // Joined before `publisher` and `log` go out of scope: it still uses them
  // after run() has returned, while stop() finishes.
  AccessLog* access = accessLog->get();
  std::thread stopper([&publisher, &log, &readiness, access] {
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
    publisher.stop();
  });

  auto served = publisher.run();
  if (!served) {
    std::cerr << "错误：" << served.error().message << "\n";
    // No signal came, so the stopper still waits for one and would then use
    // `publisher`: end the process without destroying what it refers to.
    stopper.detach();
    logWriter.flush();
    std::exit(1);
  }
  // run() ends well only through stop(), so the stopper is done or nearly.
  stopper.join();
  log("已停止");
  return 0;
}
