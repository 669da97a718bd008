// download.cc
//
// The download queue. The calling thread feeds `downloadCh`; ten workers take
// items from it and stream each body into a temporary file inside the mods
// folder, which replaces the destination only once the whole body has arrived
// with the listed digest (and, when the list gives one, the listed size, past
// which nothing is taken). A failed item therefore never damages the file it
// was meant to replace, and nothing is ever written through a link. Each
// temporary file is held from its creation until it has been renamed into
// place or removed, so that another run's sweep of leftovers passes it over.
#include "sync/download.h"

#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "common/file.h"
#include "common/names.h"
#include "common/path.h"
#include "common/sha256.h"
#include "local/temporary_files.h"
#include "sync/bounded_queue.h"
#include "sync/http_support.h"
#include "wire/mod_list.h"

namespace quorvel::sync {
namespace {

struct WorkerShared {
  HttpClient& client;
  const std::string& baseUrl;
  const std::string& modsFolder;
  const LogSink& log;
  BoundedQueue<wire::Mod>& downloadCh;
  DownloadProgress& progress;
  std::atomic<std::size_t>& failed;  // items that ended with a failure line
  const std::map<std::string, Error>& refused;
};

// One item's share of the progress counters, settled when the item ends.
struct ItemProgress {
  explicit ItemProgress(DownloadProgress& counters) : progress(counters) {}

  DownloadProgress& progress;
  bool answered = false;
  std::optional<std::uint64_t> announced;
  std::uint64_t received = 0;

  void answer(std::optional<std::uint64_t> length) {
    answered = true;
    announced = length;
    if (length) {
      progress.BytesExpected.fetch_add(*length, std::memory_order_relaxed);
      progress.Sized.fetch_add(1, std::memory_order_relaxed);
    } else {
      progress.Unsized.fetch_add(1, std::memory_order_relaxed);
    }
  }
  void add(std::size_t bytes) {
    received += bytes;
    progress.BytesReceived.fetch_add(bytes, std::memory_order_relaxed);
  }
  ~ItemProgress() {
    if (!answered) progress.Unanswered.fetch_add(1, std::memory_order_relaxed);
    // What a failed item never got is no longer to come.
    if (announced && received < *announced) {
      progress.BytesExpected.fetch_sub(*announced - received, std::memory_order_relaxed);
    }
    progress.Done.fetch_add(1, std::memory_order_relaxed);
  }
};

// Failures name the request the way the HTTP client's own failures do.
std::string requestText(const std::string& url) { return "Get \"" + url + "\""; }

// One item's transfer: the temporary file is made only once a successful
// response has arrived, so a refused request leaves nothing to clean up.
struct Transfer {
  std::string url;
  std::string tempPath;
  File temp;
  Sha256 sha;
  std::uint64_t received = 0;          // body bytes taken, never more than the listed size
  std::string pending;                 // bytes received but not yet written
  std::optional<Error> statusFailure;  // the final response was not a success, or not of the listed size
  std::optional<Error> createFailure;  // the temporary file could not be made
  std::optional<Error> writeFailure;   // a chunk could not be written, or went past the listed size
};

// Bodies arrive in small pieces; writing them in larger runs saves calls.
constexpr std::size_t kWriteSize = 256 * 1024;

Status flushPending(Transfer& t) {
  if (auto written = writeAll(t.temp, t.pending); !written) {
    t.writeFailure = written.error();
    return written;
  }
  t.pending.clear();
  return Ok{};
}

// One item, from its request to its rename into place; false when it
// failed, after its one failure line was logged.
bool downloadOne(int id, const wire::Mod& mod, const WorkerShared& shared) {
  ItemProgress counted(shared.progress);
  const std::string prefix = "下载队列 " + std::to_string(id) + "：错误：";
  auto logFailure = [&](std::string_view what, const Error& error) {
    shared.log(prefix + std::string(what) + " " + mod.Name + " - " + error.message);
    return false;
  };

  // A name that could leave the folder is never joined into a path, and
  // nothing is fetched for it; nor for one the folder cannot hold beside
  // another the list names.
  if (auto plain = checkPlainFileName(mod.Name); !plain) return logFailure("无法创建 mod 文件", plain.error());
  if (auto refused = shared.refused.find(mod.Name); refused != shared.refused.end()) {
    return logFailure("无法创建 mod 文件", refused->second);
  }
  const std::string destination = joinPath(shared.modsFolder, mod.Name);

  Transfer t;
  t.pending.reserve(kWriteSize + 64 * 1024);
  t.url = shared.baseUrl + wire::downloadTarget(mod.Name);
  HttpHandlers handlers;
  handlers.onResponse = [&](const HttpStatus& status) -> Status {
    if (status.Code < 200 || status.Code > 299) {
      t.statusFailure = fail(requestText(t.url) + ": " + statusText(status.Code, status.Reason));
      return *t.statusFailure;
    }
    // A body announced at another size than the list's is not waited for.
    if (mod.Size && status.Length && *status.Length != *mod.Size) {
      t.statusFailure = fail(requestText(t.url) + ": the response announces " + std::to_string(*status.Length) +
                             " bytes, the list names " + std::to_string(*mod.Size));
      return *t.statusFailure;
    }
    t.tempPath = joinPath(shared.modsFolder, local::temporaryName(mod.Name));
    auto created = createHeldFile(t.tempPath, 0666);
    if (!created) {
      t.createFailure = created.error();
      t.tempPath.clear();
      return *t.createFailure;
    }
    t.temp = std::move(*created);
    counted.answer(status.Length);
    return Ok{};
  };
  handlers.onBody = [&](std::string_view chunk) -> Status {
    if (!t.temp.isOpen()) {
      t.writeFailure = fail(requestText(t.url) + ": body arrived before the response headers");
      return *t.writeFailure;
    }
    counted.add(chunk.size());
    // Abandoned at the first byte past the listed size, which is never written.
    if (mod.Size && chunk.size() > *mod.Size - t.received) {
      t.writeFailure = fail(requestText(t.url) + ": the body is longer than the " + std::to_string(*mod.Size) +
                            " bytes the list names");
      return *t.writeFailure;
    }
    t.received += chunk.size();
    t.sha.update(chunk);
    t.pending.append(chunk);
    if (t.pending.size() < kWriteSize) return Ok{};
    return flushPending(t);
  };

  HttpOutcome outcome = shared.client.get(t.url, handlers);

  // Whatever happens below, the temporary file is closed, and removed unless
  // it was renamed into place (once closed it is no longer held, so another
  // run's sweep may remove it first).
  struct Cleanup {
    Transfer& t;
    ~Cleanup() {
      (void)closeFile(t.temp);
      if (!t.tempPath.empty()) (void)removePath(t.tempPath);
    }
  } cleanup{t};
  auto cannotSave = [&](const Error& error) { return logFailure("无法保存 mod 文件", error); };

  if (t.statusFailure) return logFailure("无法下载 mod", *t.statusFailure);
  if (t.createFailure) return logFailure("无法创建 mod 文件", *t.createFailure);
  if (!outcome.Responded) {
    return logFailure("无法下载 mod", outcome.Failure ? *outcome.Failure : fail(requestText(t.url) + ": no response"));
  }
  if (t.writeFailure) return cannotSave(*t.writeFailure);
  if (outcome.Failure) return cannotSave(*outcome.Failure);
  if (!t.temp.isOpen()) return cannotSave(fail(requestText(t.url) + ": the response headers were never handed over"));
  if (auto flushed = flushPending(t); !flushed) return cannotSave(flushed.error());
  if (mod.Size && t.received != *mod.Size) {
    return cannotSave(fail(requestText(t.url) + ": the body holds " + std::to_string(t.received) +
                           " bytes, the list names " + std::to_string(*mod.Size)));
  }

  std::string digest = digestText(t.sha.finish());
  if (digest != mod.Hash) {
    return cannotSave(fail(requestText(t.url) + ": digest mismatch: the list names " + mod.Hash +
                           ", the body received has " + digest));
  }
  // Renamed while still held: closed first, it could be swept away in between.
  if (auto renamed = renameOver(t.tempPath, destination); !renamed) return cannotSave(renamed.error());
  t.tempPath.clear();  // it is the destination now
  if (auto closed = closeFile(t.temp); !closed) return cannotSave(closed.error());
  shared.log("下载完成：" + mod.Name);
  return true;
}

void downloadWorker(int id, const WorkerShared& shared) {
  while (auto mod = shared.downloadCh.take()) {
    if (!downloadOne(id, *mod, shared)) shared.failed.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

DownloadCounts readCounts(const DownloadProgress& p) {
  constexpr auto relaxed = std::memory_order_relaxed;
  return {p.Done.load(relaxed),       p.Sized.load(relaxed),         p.Unsized.load(relaxed),
          p.Unanswered.load(relaxed), p.BytesExpected.load(relaxed), p.BytesReceived.load(relaxed)};
}

std::size_t runDownloadQueue(HttpClient& client, const std::string& baseUrl, const std::string& modsFolder,
                             const std::vector<wire::Mod>& modsToDownload, const LogSink& log,
                             DownloadProgress* progress, const std::map<std::string, Error>& refused) {
  BoundedQueue<wire::Mod> downloadCh(kDownloadQueueRoom);
  DownloadProgress uncounted;  // bumped and never read when nobody asked
  std::atomic<std::size_t> failed{0};
  WorkerShared shared{client, baseUrl, modsFolder, log, downloadCh, progress ? *progress : uncounted, failed, refused};

  std::vector<std::jthread> workers;
  workers.reserve(kDownloadWorkers);
  for (int id = 0; id < kDownloadWorkers; ++id) {
    workers.emplace_back([id, &shared] { downloadWorker(id, shared); });
  }

  const std::size_t total = modsToDownload.size();
  for (std::size_t k = 0; k < total; ++k) {
    const wire::Mod& mod = modsToDownload[k];
    downloadCh.put(mod);
    log("(" + std::to_string(k + 1) + "/" + std::to_string(total) + ") 已加入下载队列：" + mod.Name);
  }
  downloadCh.close();
  // Joining is the whole wait for the workers. No std::latch (or other
  // atomic wait): mingw-w64's libstdc++ 12 builds it on a condition variable
  // that is notified without its mutex, so a count_down racing the wait can
  // be lost and the wait never ends.
  for (std::jthread& worker : workers) worker.join();
  // The joins order every worker's count before this read.
  return failed.load(std::memory_order_relaxed);
}

}  // namespace quorvel::sync
