// download.h
//
// The download queue: ten workers fed through a bounded queue by the calling
// thread, which returns once every worker has finished and closed its files.
// The workers count their progress in a DownloadProgress, which any thread
// may read while the queue runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/log_sink.h"
#include "sync/http_client.h"
#include "wire/wire.h"

namespace quorvel::sync {

inline constexpr int kDownloadWorkers = 10;
inline constexpr std::size_t kDownloadQueueRoom = 10;

// Counters the workers bump as they go (relaxed atomics, so counting costs
// them next to nothing). Each is read on its own: a reading of several may be
// a moment apart.
struct DownloadProgress {
  std::atomic<std::uint64_t> Done{0};        // items finished, downloaded or failed
  std::atomic<std::uint64_t> Sized{0};       // items whose response announced the body's length
  std::atomic<std::uint64_t> Unsized{0};     // items whose response did not
  std::atomic<std::uint64_t> Unanswered{0};  // items that ended before a body could be taken
  // The lengths announced, less what items that failed part-way never got.
  std::atomic<std::uint64_t> BytesExpected{0};
  std::atomic<std::uint64_t> BytesReceived{0};  // body bytes received, all items
};

// A reading of the counters as plain numbers.
struct DownloadCounts {
  std::uint64_t Done = 0;
  std::uint64_t Sized = 0;
  std::uint64_t Unsized = 0;
  std::uint64_t Unanswered = 0;
  std::uint64_t BytesExpected = 0;
  std::uint64_t BytesReceived = 0;
};

DownloadCounts readCounts(const DownloadProgress& progress);

// Downloads every mod of `modsToDownload` into `modsFolder` and logs each
// item's progress and failures through `log`; counts into `progress` when
// given. A mod with a size takes at most that many bytes of its body and
// fails unless the body has exactly that many. A mod whose name is a key of
// `refused` (reconcile.h's refusedNames) fails with that failure, unfetched,
// as a name that is not a plain file name does. Returns how many items
// failed: each failed item logs one failure line ("下载队列 N：错误：..."),
// and nothing is tried again.
std::size_t runDownloadQueue(HttpClient& client, const std::string& baseUrl, const std::string& modsFolder,
                             const std::vector<wire::Mod>& modsToDownload, const LogSink& log,
                             DownloadProgress* progress = nullptr, const std::map<std::string, Error>& refused = {});

}  // namespace quorvel::sync
