// download.h
//
// The download queue: ten workers fed through a bounded queue by the calling
// thread, which returns once every worker has finished and closed its files.
#pragma once

#include <string>
#include <vector>

#include "common/log_sink.h"
#include "common/types.h"
#include "sync/http_client.h"

namespace quorvel::sync {

inline constexpr int kDownloadWorkers = 10;
inline constexpr std::size_t kDownloadQueueRoom = 10;

// Downloads every mod of `modsToDownload` into `modsFolder` and logs each
// item's progress and failures through `log`.
void runDownloadQueue(HttpClient& client, const std::string& baseUrl, const std::string& modsFolder,
                      const std::vector<Mod>& modsToDownload, const LogSink& log);

}  // namespace quorvel::sync
