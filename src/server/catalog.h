// catalog.h
//
// What the published folder and the retired folder hold: each regular file
// directly inside that the publishing rules let through (publishable.h),
// once it has settled, and the digest text of its contents; and the client
// files announced beside them (client_files.h), each followed by its path
// under the same settle rule and announced for the platform its
// self-description names. A listing reads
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
// that version. Digests kept from an earlier run (a digest cache) can be
// handed in before the first listing, and the digests of the listed files
// handed out for keeping. Folders are listed and files read through a
// Folders, the system's unless another is given. A Catalog is used by one
// thread at a time; digestJob() and digestJobs() may run on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/log_sink.h"
#include "common/result.h"
#include "server/folders.h"
#include "wire/self_description.h"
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

// A file time this close to when a digest began, or later, may be shared by
// a write that came after the digest had read the bytes: that digest does
// not vouch for the version with that time. (A digest said to begin at the
// very start of the range vouches for nothing, and no sum overflows.)
inline bool mayBeRacy(std::int64_t timeNs, std::int64_t takenNs) {
  return takenNs < std::numeric_limits<std::int64_t>::min() + kCoarseClockNs || timeNs >= takenNs - kCoarseClockNs;
}

// A digest of a file as a listing found it (stamp and status-change time),
// and when it began by the wall clock: what a digest cache keeps of a
// listed file (digest_cache.h).
struct CachedDigest {
  FileStamp Stamp;
  std::string Hash;
  std::int64_t TakenNs = 0;
  bool operator==(const CachedDigest&) const = default;
};

struct Digest {
  std::string Hash;
  bool Stable = false;         // the file was the listed one, unchanged, from start to end
  std::string ArchiveProblem;  // not empty: a zip archive that is not whole, and why
  // A client file's job: what its self-description says, or why it has none
  // that can be read (client_files.h).
  std::optional<Result<wire::SelfDescription>> Client;
};

// Called before each chunk is read with the bytes read so far; false ends
// the digest with a failure (its result is no longer wanted).
using KeepReading = std::function<bool(std::uint64_t done)>;

// Digests the file a listing found at `path` with `listed`, and checks in the
// same read whether it is a whole archive (ArchiveEnds). Comparing the
// stamps of the opened file before and after reading, and of the path after,
// tells a complete version apart from one being written or replaced
// meanwhile: the digest is Stable only when all of them equal `listed`.
// With `scan`, every byte read is handed to it too. Refuses what
// Folders::openRegular refuses.
Result<Digest> digestListed(const std::string& path, const FileStamp& listed, const KeepReading& keepReading = {},
                            Folders& folders = systemFolders(), wire::SelfDescriptionScan* scan = nullptr);

// One file to digest, as a listing found it. A client file's digest also
// reads its self-description.
struct DigestJob {
  std::string Path;
  FileStamp Stamp;
  bool Client = false;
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
  bool Client = false;  // a client file, announced under "clients"
  bool operator==(const ListedFile&) const = default;
};

struct Listing {
  wire::ModList List;             // the settled files whose digest is known, in byte order of names, with sizes
  std::vector<ListedFile> Files;  // the same files: the published ones, the retired ones, the clients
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

  // Announces the client files at `paths` with every listing from now on,
  // each for the platform its self-description names, the first of them
  // for a platform; with `publisherKey` (one-line form) only those that
  // trust it. Called before the first listing.
  void announceClients(std::vector<std::string> paths, std::string publisherKey);

  // Lists both folders as they are at `nowNs` (by the wall clock). Left out of
  // the list: entries that are not regular files (links, directories, pipes),
  // names nameLeftOutReason refuses, every name in the published folder that
  // Windows takes for another one there (windowsCaseClashes), files not
  // settled, and files whose
  // digest is not known yet, could not be taken, saw the file change, or
  // found an archive that is not whole; settled ones with a digest to take
  // come back as jobs. A folder that cannot be listed is a failure, named as
  // the published or the retired one. The client files follow by the same
  // rules, and are left out too (logged, not a failure) when they cannot be
  // read, are no client (client_files.h), or name a platform an earlier one
  // has.
  Result<Listing> list(std::int64_t nowNs);

  // Takes in the outcome of a job handed out by list().
  void record(const DigestOutcome& outcome);

  // Digests from an earlier run that the caller trusts (digest_cache.h
  // says which): a file that the first listing to succeed finds with the
  // very identity of one of them, status-change time included, is listed
  // with that digest at once, without being read, as a file digested then.
  // Later listings do not look at them.
  void adopt(const std::vector<CachedDigest>& digests);

  // How many adopted digests that listing used.
  std::size_t adoptedUsed() const { return adoptedUsed_; }

  // From now on, for a digest cache: a listed file whose status-change time
  // moved since its digest (a rename, a hard link, a mode change), or whose
  // digest began within kCoarseClockNs of that time, is digested again once
  // the time is older than that, and stays listed meanwhile, so that the
  // digests handed out for keeping name each file as it now is.
  void renewForCache() { renew_ = true; }

  // Every file the last listing listed, with its digest as taken (the stamp
  // it was taken from, and when), in ascending order of device and inode; a
  // file with two listed names comes once.
  std::vector<CachedDigest> digestsListed() const;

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
    FileStamp Digested;             // Listed, Recheck: the stamp the digest was taken from
    std::int64_t TakenNs = 0;       // Listed, Recheck: when that digest began
  };
  using Place = std::pair<bool, std::string>;  // in the retired folder, name

  // A client file by its path: its state as for a folder's file, and what
  // its self-description says once it has been digested.
  struct KnownClient {
    Known K;
    bool Seen = false;  // K holds a stamp
    std::optional<wire::SelfDescription> Description;
  };

  Status listOne(const std::string& folder, bool retired, std::int64_t nowNs, Listing& listing,
                 std::set<Identity>& seen, std::map<Place, std::string>& leftOut);
  void listClients(std::int64_t nowNs, Listing& listing, std::map<std::string, std::string>& leftOut);
  Known& sighted(const FileStamp& stamp, std::int64_t nowNs);
  static void bringUpTo(Known& k, bool added, const FileStamp& stamp, std::int64_t nowNs);
  // What `k` is at `nowNs`: whether its digest is to be taken now, and why
  // it is left out, if it is; the listing's completeness and wake time are
  // brought up to it.
  bool due(const Known& k, const FileStamp& stamp, std::int64_t nowNs, Listing& listing,
           std::optional<std::string>& leftOut) const;
  // The state a digest's outcome puts `k` in.
  static void take(Known& k, const DigestOutcome& outcome);
  void recordClient(const DigestOutcome& outcome);
  void note(const std::string& line);

  std::string folder_;
  std::string retiredFolder_;
  std::int64_t settleNs_;
  LogSink log_;
  Folders& folders_;
  std::map<Identity, Known> known_;
  std::set<Identity> handedOut_;          // jobs out, not recorded yet
  std::map<Place, std::string> leftOut_;  // as the last listing logged them, with the reason
  std::vector<std::string> clientPaths_;
  std::string publisherKey_;
  std::map<std::string, KnownClient> clients_;          // by path
  std::set<std::string> clientsOut_;                    // client jobs out, by path
  std::map<std::string, std::string> clientLeftOut_;    // by path, as last logged
  std::map<std::string, std::string> clientAnnounced_;  // by path: the digest last logged as announced
  std::set<Identity> listed_;                           // the files the last listing listed
  std::map<Identity, CachedDigest> adopted_;            // until a listing succeeds
  std::size_t adoptedUsed_ = 0;
  bool renew_ = false;
};

}  // namespace quorvel::server
