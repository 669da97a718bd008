// keeper.cc
//
// The watch thread and the digest thread behind the list document. The
// Catalog and the digest cache belong to the watch thread alone; the two
// threads meet only at the job and outcome queues below, under one mutex.
#include "server/keeper.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/gzip.h"
#include "common/path.h"
#include "common/sha256.h"
#include "server/catalog.h"
#include "server/digest_cache.h"
#include "server/folder_watch.h"
#include "server/folders.h"
#include "wire/client_version.h"
#include "wire/mod_list.h"
#include "wire/signed_list.h"

namespace quorvel::server {
namespace {

std::string tagOf(const std::string& json, std::string_view suffix) {
  return "\"" + digestOfBytes(json).substr(0, 32) + std::string(suffix) + "\"";
}

}  // namespace

ListDocument listDocument(const wire::ModList& list, const ListSigning* signing, std::int64_t nowSeconds) {
  ListDocument doc;
  doc.State = ListDocument::Ready;
  doc.ListJson = wire::modListJson(list);
  if (signing != nullptr) {
    SignedList sig = signList(list, *signing, nowSeconds);
    doc.Json = std::move(sig.Json);
    doc.Signature = std::move(sig.Signature);
    doc.Issued = sig.Issued;
    doc.Expires = sig.Expires;
  } else {
    doc.Json = doc.ListJson;
  }
  doc.PublishedCount = list.Mods.size();
  doc.RetiredCount = list.Delete.size();
  doc.Tag = tagOf(doc.Json, "");
  // At the best compression: it is compressed once per change, then sent many times.
  doc.Gzip = gzipped(doc.Json);
  if (doc.Gzip.size() >= doc.Json.size()) doc.Gzip.clear();
  if (!doc.Gzip.empty()) doc.GzipTag = tagOf(doc.Json, "-gzip");
  return doc;
}

struct ListKeeper::Impl {
  Catalog catalog;
  LogSink log;
  Publish publish;
  std::shared_ptr<const ListSigning> signing;
  Metrics ownMetrics;  // counted where no one reads them
  Metrics& metrics;
  Folders& folders;
  Clock& clock;
  std::unique_ptr<DigestCache> cache;  // none without a digest cache
  std::unique_ptr<FolderWatch> watch;
  std::atomic<bool> stopping{false};

  std::mutex mutex;  // guards the two queues
  std::condition_variable jobsReady;
  std::vector<DigestJob> jobs;
  std::vector<DigestOutcome> outcomes;

  std::thread watcher;
  std::thread digester;
  std::vector<std::string> watched;  // the folders

  Impl(std::string folder, std::string retired, int settleSeconds, LogSink l, Publish p,
       std::shared_ptr<const ListSigning> s, Metrics* m, Folders& f, Clock& c, const std::string& digestCache)
      : catalog(folder, retired, std::int64_t{settleSeconds} * 1'000'000'000, l, f),
        log(std::move(l)),
        publish(std::move(p)),
        signing(std::move(s)),
        metrics(m != nullptr ? *m : ownMetrics),
        folders(f),
        clock(c) {
    if (!digestCache.empty()) cache = std::make_unique<DigestCache>(digestCache, folder, log, f);
    watched.push_back(folder);
    if (!retired.empty()) watched.push_back(retired);
    watch = f.watch(watched);
  }

  void note(const std::string& line) {
    if (log) log(line);
  }

  void watchLoop() {
    std::shared_ptr<const ListDocument> current;
    bool everComplete = false;
    const std::int64_t startedNs = clock.steadyNs();
    std::size_t startDigests = 0;  // digests recorded before the first complete list
    if (cache) {
      catalog.adopt(cache->load(clock.wallNs()));
      catalog.renewForCache();
    }
    // Something was published or digested since the cache was last written.
    bool cacheStale = false;
    std::optional<std::int64_t> cacheSavedNs;  // the last write, by the steady clock
    while (!stopping.load()) {
      std::vector<DigestOutcome> done;
      {
        std::lock_guard lock(mutex);
        done.swap(outcomes);
      }
      for (const auto& outcome : done) catalog.record(outcome);
      if (!everComplete) startDigests += done.size();
      // Digests taken again after the start (a recheck, a renewal for the
      // cache) change the cache even when the list stays the same.
      if (cache && everComplete && !done.empty()) cacheStale = true;

      auto listing = catalog.list(clock.wallNs());
      int waitMs = kPollMs;
      if (!listing) {
        const std::string& message = listing.error().message;
        if (!current || current->State != ListDocument::Failed || current->Failure != message) {
          note(message);
          ListDocument doc;
          doc.State = ListDocument::Failed;
          doc.Failure = message;
          current = std::make_shared<const ListDocument>(std::move(doc));
          publish(current);
        }
      } else {
        set(metrics.FilesLeftOut, static_cast<std::int64_t>(listing->LeftOut));
        if (!listing->Jobs.empty()) {
          std::lock_guard lock(mutex);
          std::move(listing->Jobs.begin(), listing->Jobs.end(), std::back_inserter(jobs));
          jobsReady.notify_one();
        }
        if (!everComplete && listing->Complete) {
          everComplete = true;
          const std::int64_t ms = (clock.steadyNs() - startedNs) / 1'000'000;
          std::string line = "所有文件的哈希值已计算完毕，用时 " + std::to_string(ms / 1000) + "." +
                             std::to_string(ms % 1000 / 100) + " 秒";
          if (cache) {
            line += "，其中 " + std::to_string(catalog.adoptedUsed()) + " 个取自摘要缓存，" +
                    std::to_string(startDigests) + " 个重新计算";
          }
          note(line);
          set(metrics.StartDigestsCached, static_cast<std::int64_t>(catalog.adoptedUsed()));
          set(metrics.StartDigestsTaken, static_cast<std::int64_t>(startDigests));
        }
        if (everComplete) {
          std::string json = wire::modListJson(listing->List);
          const std::int64_t now = clock.wallNs() / 1'000'000'000;
          const bool listChanged = !current || current->State != ListDocument::Ready || current->ListJson != json;
          const bool aged = !listChanged && signatureAged(*current, now);
          if (listChanged || aged || current->Files != listing->Files) {
            ListDocument doc = listChanged || aged ? listDocument(listing->List, signing.get(), now) : *current;
            doc.Files = std::move(listing->Files);
            current = std::make_shared<const ListDocument>(std::move(doc));
            if (listChanged || aged) {
              std::string line = (listChanged ? "已发布列表：" : "已重新签名列表：") +
                                 std::to_string(listing->List.Mods.size()) + " 个文件，" +
                                 std::to_string(listing->List.Delete.size()) + " 个停用版本，" +
                                 std::to_string(listing->LeftOut) + " 个文件未发布";
              for (const auto& [platform, release] : listing->List.Clients) {
                line += "，客户端 " + platform + " " + wire::clientVersionText(release.Version);
              }
              if (signing) line += "，有效期至 " + wire::utcTimeText(current->Expires);
              note(line);
              countPublished(*listing, *current);
            }
            publish(current);
            cacheStale = cache != nullptr;
          }
        } else if (current && current->State == ListDocument::Failed) {
          current = std::make_shared<const ListDocument>();
          publish(current);
        }
        if (listing->WakeAtNs != 0) {
          // Rounded up: woken a little early, the file would not have settled yet.
          std::int64_t left = (listing->WakeAtNs - clock.wallNs() + 999'999) / 1'000'000;
          waitMs = static_cast<int>(std::clamp<std::int64_t>(left, 0, kPollMs));
        }
      }
      if (cacheStale) {
        const std::int64_t left =
            cacheSavedNs ? *cacheSavedNs - clock.steadyNs() + std::int64_t{kCacheSaveGapMs} * 1'000'000 : 0;
        if (left <= 0) {
          cache->save(catalog.digestsListed(), clock.wallNs());
          cacheSavedNs = clock.steadyNs();
          cacheStale = false;
        } else {
          waitMs = std::min(waitMs, static_cast<int>((left + 999'999) / 1'000'000));
        }
      }
      waitForChange(waitMs);
    }
    if (cacheStale) cache->save(catalog.digestsListed(), clock.wallNs());
  }

  // A signed list is signed again once its signature is old, or when the
  // clock went back past the time it was issued.
  bool signatureAged(const ListDocument& doc, std::int64_t now) const {
    if (!signing || doc.Signature.empty()) return false;
    return now < doc.Issued || now - doc.Issued >= signing->ResignAfterSeconds;
  }

  void countPublished(const Listing& listing, const ListDocument& doc) {
    set(metrics.PublishedFiles, static_cast<std::int64_t>(listing.List.Mods.size()));
    set(metrics.PublishedBytes, static_cast<std::int64_t>(listing.ModsBytes));
    set(metrics.RetiredFiles, static_cast<std::int64_t>(listing.List.Delete.size()));
    set(metrics.RetiredBytes, static_cast<std::int64_t>(listing.DeleteBytes));
    add(metrics.ListBuilds);
    set(metrics.LastListBuildNs, clock.wallNs());
    std::vector<AnnouncedClient> clients;
    for (const auto& [platform, release] : listing.List.Clients) {
      clients.push_back({platform, wire::clientVersionText(release.Version)});
    }
    metrics.setAnnouncedClients(std::move(clients));
    if (!doc.Signature.empty()) {
      set(metrics.SignatureIssuedSeconds, doc.Issued);
      set(metrics.SignatureExpiresSeconds, doc.Expires);
    }
  }

  // Until a folder reports a change and then stays quiet for a moment, a
  // digest finishes, stop() is called, or `timeoutMs` passes.
  void waitForChange(int timeoutMs) {
    if (watch->wait(timeoutMs) != FolderWatch::Wake::Changed) return;
    const std::int64_t untilNs = clock.steadyNs() + std::int64_t{kBurstMaxMs} * 1'000'000;
    while (!stopping.load()) {
      const std::int64_t leftMs = (untilNs - clock.steadyNs()) / 1'000'000;
      if (leftMs <= 0) return;
      auto wake = watch->wait(static_cast<int>(std::min<std::int64_t>(kBurstQuietMs, leftMs)));
      if (wake != FolderWatch::Wake::Changed) return;
    }
  }

  void digestLoop() {
    for (;;) {
      std::vector<DigestJob> batch;
      {
        std::unique_lock lock(mutex);
        jobsReady.wait(lock, [&] { return stopping.load() || !jobs.empty(); });
        if (stopping.load()) return;
        batch.swap(jobs);
      }
      auto results = digestJobs(batch, stopping, folders, clock);
      for (const auto& outcome : results) {
        if (outcome.Digested) add(metrics.DigestedBytes, outcome.Job.Stamp.Size);
      }
      {
        std::lock_guard lock(mutex);
        std::move(results.begin(), results.end(), std::back_inserter(outcomes));
      }
      watch->wake();
    }
  }
};

ListKeeper::ListKeeper(std::string folder, std::string retiredFolder, int settleSeconds, LogSink log, Publish publish,
                       std::shared_ptr<const ListSigning> signing, Metrics* metrics, Folders& folders, Clock& clock,
                       const std::string& digestCache)
    : impl_(std::make_unique<Impl>(std::move(folder), std::move(retiredFolder), settleSeconds, std::move(log),
                                   std::move(publish), std::move(signing), metrics, folders, clock, digestCache)) {}

ListKeeper::~ListKeeper() { stop(); }

void ListKeeper::announceClients(std::vector<std::string> paths) {
  // A file replaced by mv is a change of the folder it lies in.
  for (const std::string& path : paths) {
    const std::string folder = fromFsPath(toFsPath(path).parent_path());
    const std::string watchedFolder = folder.empty() ? "." : folder;
    if (std::find(impl_->watched.begin(), impl_->watched.end(), watchedFolder) == impl_->watched.end()) {
      impl_->watched.push_back(watchedFolder);
    }
  }
  impl_->watch = impl_->folders.watch(impl_->watched);
  impl_->catalog.announceClients(std::move(paths),
                                 impl_->signing ? impl_->signing->Key->publicKeyLine() : std::string());
}

void ListKeeper::start() {
  impl_->digester = std::thread([this] { impl_->digestLoop(); });
  impl_->watcher = std::thread([this] { impl_->watchLoop(); });
}

void ListKeeper::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping.store(true);
  }
  impl_->jobsReady.notify_all();
  impl_->watch->wake();
  if (impl_->watcher.joinable()) impl_->watcher.join();
  if (impl_->digester.joinable()) impl_->digester.join();
}

}  // namespace quorvel::server
