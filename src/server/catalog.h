// catalog.h
//
// What the published folder and the retired folder hold: each regular file
// directly inside with a name the client can ask for, and the digest text of
// its contents. A listing reads each folder's entries and their stamps only;
// digests are remembered by the file's identity (device and inode), size and
// modification time, so files that did not change, and files renamed or
// moved from one folder to the other, are not digested again. The Catalog
// does no digesting itself: a listing hands out the files that need a digest
// as jobs, and their outcomes are recorded when they come back, so that a
// slow digest never holds up a listing. A Catalog is used by one thread at a
// time; digestJob() may run on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/log_sink.h"
#include "common/result.h"
#include "common/types.h"
#include "server/platform.h"

namespace quorvel::server {

// A modification time this close to the start of its digest may still be
// shared by a later write (file times come from a coarse clock, two seconds
// on some file systems), so such a digest is published but taken again once
// the time is older.
inline constexpr std::int64_t kUnsettledNs = 2'000'000'000;

// A file that could not be digested is tried again after this long, even
// when its stamp is unchanged (a read error may pass).
inline constexpr std::int64_t kRetryFailedNs = 5'000'000'000;

struct Digest {
  std::string Hash;
  bool Stable = false;  // the file was the listed one, unchanged, from start to end
};

// Digests the file a listing found at `path` with `listed`. Comparing the
// stamps of the opened file before and after reading, and of the path after,
// tells a complete version apart from one being written or replaced
// meanwhile: the digest is Stable only when all of them equal `listed`.
// Refuses what openRegularFile refuses. When `cancel` becomes true the
// digest ends early with a failure.
Result<Digest> digestListed(const std::string& path, const FileStamp& listed,
                            const std::atomic<bool>* cancel = nullptr);

// One file to digest, as a listing found it.
struct DigestJob {
  std::string Path;
  FileStamp Stamp;
};

struct DigestOutcome {
  DigestJob Job;
  Result<Digest> Digested;
  std::int64_t StartedNs = 0;  // by wallClockNs()
};

// Runs digestListed for one job, noting when it started.
DigestOutcome digestJob(const DigestJob& job, const std::atomic<bool>* cancel = nullptr);

struct Listing {
  ModList List;                 // the files whose digest is known, in byte order of names
  bool Complete = true;         // every file listed has been digested, or tried, at least once
  std::vector<DigestJob> Jobs;  // files to digest; each is handed out once until recorded
  std::uint64_t ModsBytes = 0;    // the size of the files in List.Mods
  std::uint64_t DeleteBytes = 0;  // the size of the files in List.Delete
  // Regular files left out of the list for good reason (a name the client
  // cannot ask for, a digest that failed, a file in change), not those
  // waiting for their first digest.
  std::size_t LeftOut = 0;
};

class Catalog {
 public:
  // `retiredFolder` may be empty: nothing is listed for removal. `log` (may
  // be empty) receives a line for each file left out and why, once.
  Catalog(std::string folder, std::string retiredFolder, LogSink log = {});

  // Lists both folders as they are at `nowNs` (by wallClockNs()). Left out of
  // the list: entries that are not regular files (links, directories, pipes),
  // names the client could not ask for (not plain, or not UTF-8), and files
  // whose digest is not known yet, could not be taken, or saw the file
  // change; those with a digest to take come back as jobs. A folder that
  // cannot be listed is a failure, named as the published or the retired one.
  Result<Listing> list(std::int64_t nowNs);

  // Takes in the outcome of a job handed out by list().
  void record(const DigestOutcome& outcome);

 private:
  using Identity = std::pair<std::uint64_t, std::uint64_t>;  // device, inode
  enum class State { Settled, Unsettled, Failed, Changing };
  struct Known {
    FileStamp Stamp;
    State Is = State::Settled;
    std::string Hash;           // Settled, Unsettled
    std::string Failure;        // Failed
    std::int64_t RetryAtNs = 0;  // Failed, Changing: when the same stamp is tried again
  };

  Status listOne(const std::string& folder, bool retired, std::int64_t nowNs, Listing& listing,
                    std::set<Identity>& seen);
  void note(const std::string& line);

  std::string folder_;
  std::string retiredFolder_;
  LogSink log_;
  std::map<Identity, Known> known_;
  std::set<Identity> handedOut_;        // jobs out, not recorded yet
  std::set<std::string> refusedNames_;  // logged once, not at every listing
};

}  // namespace quorvel::server
