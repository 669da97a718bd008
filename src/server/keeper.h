// keeper.h
//
// Keeps the list document current without a request ever waiting for it. A
// watch thread lists both folders whenever one of them reports a change,
// when a file's settle time runs out, and at least once a second for file
// systems that report nothing; when the list differs from the last one it
// builds the document and its gzip form once and hands them to `publish`. A
// digest thread digests, on every core, the settled files a listing found
// new or changed; the listing after takes their digests in. The first
// document is published once every file has been digested (or tried) once
// or has kept changing through a whole settle time; until then, and
// whenever a folder cannot be read, `publish` receives a document that says
// so. A document also carries where each listed file lies and the stamp of
// its digest, and is published anew when only those change (a file touched
// or replaced by the same bytes). With a digest cache (digest_cache.h), the
// first listing takes the digests it holds for files whose identity is
// unchanged instead of reading them, and the cache is written anew after a
// change is published, at most once per kCacheSaveGapMs and once more at
// the stop, on the watch thread. The folders are read and watched through
// a Folders, and every time it goes by (when to list, when to sign again,
// how long the first list took) is read from a Clock, so that a test's
// folders and clock can drive it. start() and stop() are called from one
// thread; `publish` is called on the watch thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/log_sink.h"
#include "server/catalog.h"
#include "server/folders.h"
#include "server/metrics.h"
#include "server/signing.h"
#include "wire/wire.h"

namespace quorvel::server {

// Listings follow changes reported by the file system after this quiet
// time (or at most kBurstMaxMs after the first), so that a burst of events
// costs one listing; with no report, a listing runs every kPollMs.
inline constexpr int kBurstQuietMs = 30;
inline constexpr int kBurstMaxMs = 150;
inline constexpr int kPollMs = 1000;

// The digest cache is written at most this often: a burst of changes costs
// one write, and a crash loses at most this much of its digests.
inline constexpr int kCacheSaveGapMs = 500;

struct ListDocument {
  enum Kind { Pending, Ready, Failed };
  Kind State = Pending;
  std::string Json;               // Ready: the list document
  std::string Gzip;               // Ready: Json gzip-compressed; empty when that is no smaller
  std::string Tag;                // Ready: the entity tag of Json, quotes included
  std::string GzipTag;            // Ready: the entity tag of Gzip
  std::string Failure;            // Failed: which folder could not be read
  std::vector<ListedFile> Files;  // Ready: the files listed, with their stamps
  // Ready: the list alone, without validity members, which tells a changed
  // list from one signed again.
  std::string ListJson;
  // Ready and signed: the wire::kSignatureHeader value for Json, and the validity
  // it states (seconds since the epoch); empty and 0 when unsigned.
  std::string Signature;
  std::int64_t Issued = 0;
  std::int64_t Expires = 0;
  std::size_t PublishedCount = 0;  // Ready: the files listed
  std::size_t RetiredCount = 0;    // Ready: the retired versions listed
};

// The Ready document of `list`; with `signing`, signed as issued at
// `nowSeconds`.
ListDocument listDocument(const wire::ModList& list, const ListSigning* signing = nullptr, std::int64_t nowSeconds = 0);

class ListKeeper {
 public:
  using Publish = std::function<void(std::shared_ptr<const ListDocument>)>;

  // `retiredFolder` may be empty. `settleSeconds`: how long a file must stay
  // unchanged to be listed (Catalog). `log` receives why files are left
  // out, folder failures and a line for each list published. With
  // `signing`, each list is signed when it is built, and signed again once
  // its signature is ResignAfterSeconds old. `metrics`, when given, is kept
  // up with what is published and digested. `folders` and `clock` are used
  // by both threads. `digestCache`: the digest cache's file; empty for none.
  ListKeeper(std::string folder, std::string retiredFolder, int settleSeconds, LogSink log, Publish publish,
             std::shared_ptr<const ListSigning> signing = nullptr, Metrics* metrics = nullptr,
             Folders& folders = systemFolders(), Clock& clock = systemClock(), const std::string& digestCache = {});
  ~ListKeeper();
  ListKeeper(const ListKeeper&) = delete;
  ListKeeper& operator=(const ListKeeper&) = delete;

  // Announces the client files at `paths` in every list (Catalog::
  // announceClients), each only while it trusts the signing key, and
  // watches the folders they lie in. Before start().
  void announceClients(std::vector<std::string> paths);

  // Starts the threads; the first listing runs at once.
  void start();

  // Ends both threads, a digest in progress included, within a short time.
  // Safe to call more than once, and without start().
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::server
