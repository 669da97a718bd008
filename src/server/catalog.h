// catalog.h
//
// What the published folder and the retired folder hold: each regular file
// directly inside that the publishing rules let through (publishable.h),
// once it has settled, and the digest text of its contents. A listing reads
// each folder's entries and their stamps only; digests are remembered by the
// file's identity (device and inode), size and modification time, so files
// that did not change, and files renamed or moved from one folder to the
// other, are not digested again. A file is settled when its stamp has not
// changed for the settle time and its modification time is at least that
// old, and no digest is taken of one that is not. The time counts as the
// last change when it lies after the last sighting of the version before
// (for a file not seen before, any time up to now: one moved in with an old
// time is settled at once); a time set back or ahead of the clock cannot
// tell, and the settle time runs from the listing that first saw the stamp.
// The Catalog does no digesting itself: a listing hands out the files that
// need a digest as jobs, and their outcomes are recorded when they come
// back, so that a slow digest never holds up a listing. Beside the list, a
// listing tells where each listed file lies and which stamp its digest was
// taken from, so that a file can be served by its digest only while it is
// that version. Folders are listed and files read through a Folders, the
// system's unless another is given. A Catalog is used by one thread at a
// time; digestJob() and digestJobs() may run on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/log_sink.h"
#include "common/result.h"
#include "server/folders.h"
#include "wire/wire.h"

namespace quorvel::server {

// File times come from a coarse clock (two seconds on some file systems), so
// a write that follows a digest this soon after a file's modification time
// may leave the same stamp: such a digest (taken when the settle time is
// shorter) is published but taken again once the time is older.
inline constexpr std::int64_t kCoarseClockNs = 2'000'000'000;

// A file that could not be digested is tried again after this long, even
// when its stamp is unchanged (a read error may pass).
inline constexpr std::int64_t kRetryFailedNs = 5'000'000'000;

struct Digest {
  std::string Hash;
  bool Stable = false;         // the file was the listed one, unchanged, from start to end
  std::string ArchiveProblem;  // not empty: a zip archive that is not whole, and why
};

// Called before each chunk is read with the bytes read so far; false ends
// the digest with a failure (its result is no longer wanted).
using KeepReading = std::function<bool(std::uint64_t done)>;

// Digests the file a listing found at `path` with `listed`, and checks in the
// same read whether it is a whole archive (ArchiveEnds). Comparing the
// stamps of the opened file before and after reading, and of the path after,
// tells a complete version apart from one being written or replaced
// meanwhile: the digest is Stable only when all of them equal `listed`.
// Refuses what Folders::openRegular refuses.
Result<Digest> digestListed(const std::string& path, const FileStamp& listed, const KeepReading& keepReading = {},
                            Folders& folders = systemFolders());

// One file to digest, as a listing found it.
struct DigestJob {
  std::string Path;
  FileStamp Stamp;
};

struct DigestOutcome {
  DigestJob Job;
  Result<Digest> Digested;
  std::int64_t StartedNs = 0;  // by the wall clock
};

// Runs digestListed for one job, noting when it started by `clock`.
DigestOutcome digestJob(const DigestJob& job, const KeepReading& keepReading = {}, Folders& folders = systemFolders(),
                        Clock& clock = systemClock());

// Runs every job on every core (common/parallel_digest), outcomes in the
// order of the jobs; a failed digest is an outcome like any other. When
// `cancel` becomes true the digests in progress end early, as failures.
std::vector<DigestOutcome> digestJobs(const std::vector<DigestJob>& jobs, const std::atomic<bool>& cancel,
                                      Folders& folders = systemFolders(), Clock& clock = systemClock());

// One file of a list: the digest text listed for it, where it lies, and
// the stamp the file had while that digest was taken. Settled: the digest
// was taken when the modification time was already old, so no later write
// can leave the same stamp with other bytes.
struct ListedFile {
  std::string Name;
  std::string Hash;
  std::string Path;
  FileStamp Stamp;
  bool Retired = false;  // listed under "delete"
  bool Settled = false;
  bool operator==(const ListedFile&) const = default;
};

struct Listing {
  wire::ModList List;             // the settled files whose digest is known, in byte order of names
  std::vector<ListedFile> Files;  // the same files: the published ones, then the retired ones
  // Every file found has been digested (or tried) at least once, or has kept
  // changing through a whole settle time since it was first found.
  bool Complete = true;
  // Files in either folder left out for a reason logged: by their name, not
  // settled yet, not a whole archive, or not readable.
  std::size_t LeftOut = 0;
  // When a listing may differ even though neither folder changes (a file
  // settles, a retry falls due), by the wall clock; 0 when nothing is due.
  std::int64_t WakeAtNs = 0;
  std::vector<DigestJob> Jobs;    // files to digest; each is handed out once until recorded
  std::uint64_t ModsBytes = 0;    // the size of the files in List.Mods
  std::uint64_t DeleteBytes = 0;  // the size of the files in List.Delete
};

class Catalog {
 public:
  // `retiredFolder` may be empty: nothing is listed for removal. `settleNs`:
  // the settle time, 0 or more. `log` (may be empty) receives a line for each
  // file left out, with its name and the reason, when it is first left out
  // and again only when the reason changes.
  Catalog(std::string folder, std::string retiredFolder, std::int64_t settleNs, LogSink log = {},
          Folders& folders = systemFolders());

  // Lists both folders as they are at `nowNs` (by the wall clock). Left out of
  // the list: entries that are not regular files (links, directories, pipes),
  // names nameLeftOutReason refuses, files not settled, and files whose
  // digest is not known yet, could not be taken, saw the file change, or
  // found an archive that is not whole; settled ones with a digest to take
  // come back as jobs. A folder that cannot be listed is a failure, named as
  // the published or the retired one.
  Result<Listing> list(std::int64_t nowNs);

  // Takes in the outcome of a job handed out by list().
  void record(const DigestOutcome& outcome);

 private:
  using Identity = std::pair<std::uint64_t, std::uint64_t>;  // device, inode
  // Waiting: not digested in this stamp yet (a job may be out). Listed: its
  // digest is published. Recheck: published, and digested once more when its
  // time is older than kCoarseClockNs. Incomplete: an archive not whole.
  // Failed: could not be read. Changing: changed while it was read.
  enum class State { Waiting, Listed, Recheck, Incomplete, Failed, Changing };
  struct Known {
    FileStamp Stamp;
    State Is = State::Waiting;
    std::string Hash;               // Listed, Recheck
    std::string Reason;             // Incomplete, Failed: why it is left out
    std::int64_t QuietSinceNs = 0;  // Stamp is known unchanged since then
    std::int64_t LastSeenNs = 0;    // the last listing that found Stamp
    std::int64_t FirstSeenNs = 0;   // the first listing that found the file, in any stamp
    std::int64_t RetryAtNs = 0;     // Failed, Changing: when the same stamp is tried again
    bool Tried = false;             // digested, or tried, at least once, in any stamp
  };
  using Place = std::pair<bool, std::string>;  // in the retired folder, name

  Status listOne(const std::string& folder, bool retired, std::int64_t nowNs, Listing& listing,
                 std::set<Identity>& seen, std::map<Place, std::string>& leftOut);
  Known& sighted(const FileStamp& stamp, std::int64_t nowNs);
  void note(const std::string& line);

  std::string folder_;
  std::string retiredFolder_;
  std::int64_t settleNs_;
  LogSink log_;
  Folders& folders_;
  std::map<Identity, Known> known_;
  std::set<Identity> handedOut_;          // jobs out, not recorded yet
  std::map<Place, std::string> leftOut_;  // as the last listing logged them, with the reason
};

}  // namespace quorvel::server
