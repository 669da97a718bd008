// catalog.h
//
// The published view of one folder: each regular file directly inside it with
// its digest text. Digests are kept between requests, keyed by the file's
// name, size and modification time, so a request after a change costs one
// folder scan plus the digests of the files that changed. A Catalog may be
// used from several threads at once; scans run one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/log_sink.h"
#include "common/result.h"
#include "common/types.h"
#include "server/platform.h"

namespace quorvel::server {

// A modification time this close to the start of its digest may still be
// shared by a later write (file times come from a coarse clock, two seconds
// on some file systems), so such a digest is used once and not kept.
inline constexpr std::int64_t kUnsettledNs = 2'000'000'000;

class Catalog {
 public:
  // `log` (may be empty) receives a line for each file left out of a scan.
  explicit Catalog(std::string folder, LogSink log = {});

  // Scans the folder and returns its files in ascending byte order of their
  // names, each with the digest text of its contents. Left out: entries that
  // are not regular files (links, directories, pipes), names the client
  // could not ask for (not plain, or not UTF-8), files that cannot be read,
  // and files that change while they are digested; each of these is
  // published by a later scan once it is a settled, readable file. A folder
  // that cannot be listed is a failure.
  Result<std::vector<Mod>> scan();

  // How many times scans have digested a file (or tried to) so far.
  std::uint64_t digestsComputed() const { return digests_.load(); }

 private:
  struct Cached {
    FileStamp Stamp;
    std::string Hash;
  };

  void note(const std::string& line);

  std::string folder_;
  LogSink log_;
  std::mutex mutex_;                     // one scan at a time; guards the members below
  std::map<std::string, Cached> cache_;
  std::set<std::string> refusedNames_;   // logged once, not at every scan
  std::atomic<std::uint64_t> digests_{0};
};

struct Digest {
  std::string Hash;
  bool Stable = false;  // the file was the listed one, unchanged, from start to end
};

// Digests the file a scan listed at `path` with `listed`. Comparing the stamps
// of the opened file before and after reading, and of the path after, tells a
// complete version apart from one being written or replaced meanwhile: the
// digest is Stable only when all of them equal `listed`. Refuses what
// openRegularFile refuses.
Result<Digest> digestListed(const std::string& path, const FileStamp& listed);

}  // namespace quorvel::server
