// download_bench_client.cc
//
// The client side of bench/download_bench.py: fetches the list from the given
// base address, downloads every listed mod into an empty folder with the real
// HTTP client and the download queue, and prints how long the download stage
// took. As the client does, it logs to standard error and shows the status
// line there when standard error is a terminal. Exits with status 1 when any
// item failed.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "app/console.h"
#include "app/dialogue.h"
#include "app/status_line.h"
#include "sync/download.h"
#include "sync/fetch.h"
#include "sync/http_client.h"
#include "sync/reconcile.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s BASE_URL MODS_FOLDER\n", argv[0]);
    return 2;
  }
  const std::string baseUrl = argv[1];
  const std::string modsFolder = argv[2];

  auto client = quorvel::sync::createHttpClient();
  auto list = quorvel::sync::fetchModList(*client, baseUrl);
  if (!list) {
    std::fprintf(stderr, "%s\n", list.error().message.c_str());
    return 1;
  }
  auto mods = quorvel::sync::decideDownloads(*list, {});

  auto console = quorvel::app::createConsole();
  std::mutex mutex;
  int finished = 0;
  int failed = 0;
  quorvel::LogSink log = [&](const std::string& message) {
    {
      std::lock_guard lock(mutex);
      if (message.rfind("下载完成：", 0) == 0) ++finished;
      else if (message.find("错误：") != std::string::npos) ++failed;
    }
    quorvel::app::writeLog(*console, message);
  };

  quorvel::sync::DownloadProgress progress;
  auto start = std::chrono::steady_clock::now();
  {
    quorvel::app::StatusLine status(*console, quorvel::app::downloadStatus(progress, mods.size()));
    quorvel::sync::runDownloadQueue(*client, baseUrl, modsFolder, mods, log, &progress);
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

  std::printf("download stage: %d of %zu files in %.3f s (%d failed), status line %s\n", finished, mods.size(),
              took.count(), failed, console->statusColumns() ? "on" : "off");
  return failed == 0 && finished == static_cast<int>(mods.size()) ? 0 : 1;
}
