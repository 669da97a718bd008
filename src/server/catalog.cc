// catalog.cc
//
// Listing the two folders against the remembered digests and the settle
// time, and digesting one listed file with the checks that tell a complete
// version from one in change.
#include "server/catalog.h"

#include <limits>

#include "common/chunked_read.h"
#include "common/digest.h"
#include "common/log_escape.h"
#include "common/parallel_digest.h"
#include "common/path.h"
#include "common/sha256.h"
#include "server/publishable.h"

namespace quorvel::server {
namespace {

// `at` becomes the listing's wake time when it is still to come and sooner.
void wakeBy(Listing& listing, std::int64_t at, std::int64_t nowNs) {
  if (at > nowNs && (listing.WakeAtNs == 0 || at < listing.WakeAtNs)) listing.WakeAtNs = at;
}

}  // namespace

Result<Digest> digestListed(const std::string& path, const FileStamp& listed, const KeepReading& keepReading,
                            Folders& folders) {
  auto opened = folders.openRegular(path);
  if (!opened) return opened.error();
  if (!sameStamp(opened->Stamp, listed)) return Digest{};
  const auto cancelled = [&] { return fail("digest of " + path + " cancelled"); };
  if (keepReading && !keepReading(0)) return cancelled();
  Sha256 sha;
  ArchiveEnds ends(listed.Size);
  auto read = readInChunks([&](char* buffer, std::size_t size,
                               std::uint64_t offset) { return folders.readAt(*opened->Handle, buffer, size, offset); },
                           [&](std::string_view chunk, std::uint64_t offset) -> Result<bool> {
                             sha.update(chunk);
                             ends.take(chunk, offset);
                             const std::uint64_t done = offset + chunk.size();
                             if (done > listed.Size) return false;  // grown since listed: no need to read on
                             if (keepReading && !keepReading(done)) return cancelled();
                             return true;
                           });
  if (!read) return read.error();
  const std::uint64_t offset = *read;
  auto after = folders.stampOf(*opened->Handle);
  if (!after) return after.error();
  auto atPath = folders.stampOfPath(path);
  if (!atPath) return atPath.error();
  Digest digest;
  digest.Hash = digestText(sha.finish());
  digest.Stable = offset == listed.Size && sameStamp(*after, listed) && sameStamp(*atPath, listed);
  if (digest.Stable) digest.ArchiveProblem = ends.problem().value_or("");
  return digest;
}

DigestOutcome digestJob(const DigestJob& job, const KeepReading& keepReading, Folders& folders, Clock& clock) {
  std::int64_t started = clock.wallNs();
  return DigestOutcome{job, digestListed(job.Path, job.Stamp, keepReading, folders), started};
}

std::vector<DigestOutcome> digestJobs(const std::vector<DigestJob>& jobs, const std::atomic<bool>& cancel,
                                      Folders& folders, Clock& clock) {
  ParallelDigestOptions options;
  options.StopAtFirstFailure = false;
  KeepReading keepReading = [&cancel](std::uint64_t) { return !cancel.load(std::memory_order_relaxed); };
  auto results = digestInParallel(
      jobs,
      [&](const DigestJob& job, const DigestTask&) -> Result<DigestOutcome> {
        return digestJob(job, keepReading, folders, clock);
      },
      options);
  std::vector<DigestOutcome> outcomes;
  outcomes.reserve(results.size());
  for (auto& result : results) outcomes.push_back(std::move(*result));
  return outcomes;
}

Catalog::Catalog(std::string folder, std::string retiredFolder, std::int64_t settleNs, LogSink log, Folders& folders)
    : folder_(std::move(folder)),
      retiredFolder_(std::move(retiredFolder)),
      settleNs_(settleNs),
      log_(std::move(log)),
      folders_(folders) {}

void Catalog::note(const std::string& line) {
  if (log_) log_(line);
}

Result<Listing> Catalog::list(std::int64_t nowNs) {
  Listing listing;
  std::set<Identity> seen;
  std::map<Place, std::string> leftOut;
  if (auto s = listOne(folder_, false, nowNs, listing, seen, leftOut); !s) {
    return fail("无法读取发布文件夹 - " + s.error().message);
  }
  if (!retiredFolder_.empty()) {
    if (auto s = listOne(retiredFolder_, true, nowNs, listing, seen, leftOut); !s) {
      return fail("无法读取停用文件夹 - " + s.error().message);
    }
  }
  // Only what the folders still hold is remembered.
  std::erase_if(known_,
                [&](const auto& item) { return !seen.contains(item.first) && !handedOut_.contains(item.first); });
  for (const auto& [place, reason] : leftOut) {
    auto before = leftOut_.find(place);
    if (before == leftOut_.end() || before->second != reason) {
      const std::string shown = logEscaped(place.second, LogEscape::KeepUtf8);
      note((place.first ? "未发布停用版本 " : "未发布 ") + shown + "：" + reason);
    }
  }
  leftOut_ = std::move(leftOut);
  listing.LeftOut = leftOut_.size();
  return listing;
}

// The file's entry, brought up to `stamp`: a new stamp is a new version,
// waiting to settle.
Catalog::Known& Catalog::sighted(const FileStamp& stamp, std::int64_t nowNs) {
  auto [known, added] = known_.try_emplace(Identity{stamp.Device, stamp.Inode});
  Known& k = known->second;
  if (!added && sameStamp(k.Stamp, stamp)) {
    k.LastSeenNs = nowNs;
    return k;
  }
  // A modification time after the last sighting of the version before (any
  // time, for a file not seen before) and not yet to come says when the
  // file last changed; any other is set by hand or by another clock, and
  // only this sighting vouches for the stamp.
  const std::int64_t before = added ? std::numeric_limits<std::int64_t>::min() : k.LastSeenNs;
  const bool timeTells = stamp.ModifiedNs > before && stamp.ModifiedNs <= nowNs;
  Known next;
  next.Stamp = stamp;
  next.QuietSinceNs = timeTells ? stamp.ModifiedNs : nowNs;
  next.LastSeenNs = nowNs;
  next.FirstSeenNs = added ? nowNs : k.FirstSeenNs;
  next.Tried = !added && k.Tried;
  k = std::move(next);
  return k;
}

Status Catalog::listOne(const std::string& folder, bool retired, std::int64_t nowNs, Listing& listing,
                        std::set<Identity>& seen, std::map<Place, std::string>& leftOut) {
  auto entries = folders_.list(folder);
  if (!entries) return entries.error();
  for (const auto& entry : *entries) {
    if (!entry.Stamp.IsRegular) continue;
    const Place place{retired, entry.Name};
    if (auto reason = nameLeftOutReason(entry.Name)) {
      leftOut[place] = std::move(*reason);
      continue;
    }
    Identity id{entry.Stamp.Device, entry.Stamp.Inode};
    seen.insert(id);
    Known& k = sighted(entry.Stamp, nowNs);
    // Subtracted from the clock, which is never near the limits, where a
    // time set far ahead could overflow a sum.
    const bool settled = k.QuietSinceNs <= nowNs - settleNs_;
    bool digest = false;
    switch (k.Is) {
      case State::Waiting:
        digest = settled;
        if (!settled) {
          leftOut[place] = "刚被修改，等待 " + std::to_string(settleNs_ / 1'000'000'000) + " 秒内不再变化";
          wakeBy(listing, k.QuietSinceNs + settleNs_, nowNs);
        }
        break;
      case State::Listed: break;
      case State::Recheck:
        digest = k.Stamp.ModifiedNs < nowNs - kCoarseClockNs;
        if (!digest && k.Stamp.ModifiedNs <= nowNs) wakeBy(listing, k.Stamp.ModifiedNs + kCoarseClockNs + 1, nowNs);
        break;
      case State::Incomplete: leftOut[place] = k.Reason; break;
      case State::Failed:
      case State::Changing:  // changing again under the same stamp: not a file to read in a loop
        leftOut[place] = k.Reason;
        digest = nowNs >= k.RetryAtNs;
        wakeBy(listing, k.RetryAtNs, nowNs);
        break;
    }
    if (k.Is == State::Listed || k.Is == State::Recheck) {
      listing.Files.push_back(
          ListedFile{entry.Name, k.Hash, joinPath(folder, entry.Name), entry.Stamp, retired, k.Is == State::Listed});
      if (retired) {
        listing.List.Delete[entry.Name] = k.Hash;
        listing.DeleteBytes += entry.Stamp.Size;
      } else {
        listing.List.Mods.push_back(wire::Mod{entry.Name, k.Hash});
        listing.ModsBytes += entry.Stamp.Size;
      }
    }
    // A file never digested holds the first list back while it may still
    // settle within a settle time of being found, or is being digested.
    if (!k.Tried) {
      if (settled || k.FirstSeenNs > nowNs - settleNs_) listing.Complete = false;
      wakeBy(listing, k.FirstSeenNs + settleNs_, nowNs);
    }
    if (digest && handedOut_.insert(id).second) {
      listing.Jobs.push_back(DigestJob{joinPath(folder, entry.Name), entry.Stamp});
    }
  }
  return Ok{};
}

void Catalog::record(const DigestOutcome& outcome) {
  const FileStamp& stamp = outcome.Job.Stamp;
  Identity id{stamp.Device, stamp.Inode};
  handedOut_.erase(id);
  auto known = known_.find(id);
  if (known == known_.end()) return;  // gone from both folders
  Known& k = known->second;
  k.Tried = true;
  if (!sameStamp(k.Stamp, stamp)) return;  // changed since: that version waits to settle
  if (!outcome.Digested) {
    k.Is = State::Failed;
    k.Reason = "无法计算哈希值 - " + outcome.Digested.error().message;
    k.RetryAtNs = outcome.StartedNs + kRetryFailedNs;
  } else if (!outcome.Digested->Stable) {
    k.Is = State::Changing;
    k.Reason = "读取时文件发生了变化，稍后再试";
    k.RetryAtNs = outcome.StartedNs + kRetryFailedNs;
  } else if (!outcome.Digested->ArchiveProblem.empty()) {
    k.Is = State::Incomplete;
    k.Reason = outcome.Digested->ArchiveProblem;
  } else {
    bool recheck = stamp.ModifiedNs >= outcome.StartedNs - kCoarseClockNs;
    k.Is = recheck ? State::Recheck : State::Listed;
    k.Hash = outcome.Digested->Hash;
  }
}

}  // namespace quorvel::server
