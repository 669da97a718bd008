// download_bench_client.cc
//
// The client side of bench/download_bench.py: fetches the list from the given
// base address, downloads every listed mod into an empty folder with the real
// HTTP client and the download queue, and prints how long the download stage
// took. Exits with status 1 when any item failed.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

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

  std::mutex mutex;
  int finished = 0;
  int failed = 0;
  quorvel::LogSink log = [&](const std::string& message) {
    std::lock_guard lock(mutex);
    if (message.rfind("下载完成：", 0) == 0) {
      ++finished;
    } else if (message.find("错误：") != std::string::npos) {
      ++failed;
      std::fprintf(stderr, "%s\n", message.c_str());
    }
  };

  auto start = std::chrono::steady_clock::now();
  quorvel::sync::runDownloadQueue(*client, baseUrl, modsFolder, mods, log);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

  std::printf("download stage: %d of %zu files in %.3f s (%d failed)\n", finished, mods.size(), took.count(),
              failed);
  return failed == 0 && finished == static_cast<int>(mods.size()) ? 0 : 1;
}
