// catalog.cc
//
// Listing the two folders and the client files against the remembered
// digests and the settle time, and digesting one listed file with the checks
// that tell a complete version from one in change.
#include "server/catalog.h"

#include <limits>

#include "common/chunked_read.h"
#include "common/digest.h"
#include "common/log_escape.h"
#include "common/names.h"
#include "common/parallel_digest.h"
#include "common/path.h"
#include "common/sha256.h"
#include "server/client_files.h"
#include "server/publishable.h"
#include "wire/client_version.h"

namespace quorvel::server {
namespace {

// `at` becomes the listing's wake time when it is still to come and sooner.
void wakeBy(Listing& listing, std::int64_t at, std::int64_t nowNs) {
  if (at > nowNs && (listing.WakeAtNs == 0 || at < listing.WakeAtNs)) listing.WakeAtNs = at;
}

}  // namespace

Result<Digest> digestListed(const std::string& path, const FileStamp& listed, const KeepReading& keepReading,
                            Folders& folders, wire::SelfDescriptionScan* scan) {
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
                             if (scan != nullptr) scan->take(chunk);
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
  if (!job.Client) return DigestOutcome{job, digestListed(job.Path, job.Stamp, keepReading, folders), started};
  wire::SelfDescriptionScan scan;
  auto digest = digestListed(job.Path, job.Stamp, keepReading, folders, &scan);
  if (digest) digest->Client = describedClient(scan);
  return DigestOutcome{job, std::move(digest), started};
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

void Catalog::announceClients(std::vector<std::string> paths, std::string publisherKey) {
  clientPaths_ = std::move(paths);
  publisherKey_ = std::move(publisherKey);
}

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
  adopted_.clear();
  listed_.clear();
  for (const auto& file : listing.Files) listed_.emplace(file.Stamp.Device, file.Stamp.Inode);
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
  if (clientPaths_.empty()) return listing;

  std::map<std::string, std::string> clientLeftOut;
  listClients(nowNs, listing, clientLeftOut);
  for (const auto& [path, reason] : clientLeftOut) {
    auto before = clientLeftOut_.find(path);
    if (before == clientLeftOut_.end() || before->second != reason) {
      note("未公布客户端 " + logEscaped(path, LogEscape::KeepUtf8) + "：" + reason);
    }
  }
  clientLeftOut_ = std::move(clientLeftOut);
  listing.LeftOut += clientLeftOut_.size();
  std::map<std::string, std::string> announced;
  for (const ListedFile& file : listing.Files) {
    if (!file.Client) continue;
    announced[file.Path] = file.Hash;
    if (clientAnnounced_[file.Path] == file.Hash) continue;
    const wire::SelfDescription& d = *clients_.at(file.Path).Description;
    note("公布客户端 " + logEscaped(file.Path, LogEscape::KeepUtf8) + "：" + d.Platform + " " +
         wire::clientVersionText(d.Version) + "，服务器 " + logEscaped(d.Server, LogEscape::KeepUtf8));
  }
  clientAnnounced_ = std::move(announced);
  return listing;
}

void Catalog::listClients(std::int64_t nowNs, Listing& listing, std::map<std::string, std::string>& leftOut) {
  std::map<std::string, std::string> platforms;  // platform -> the path announced for it
  for (const std::string& path : clientPaths_) {
    KnownClient& c = clients_[path];
    auto stamp = folders_.stampOfPath(path);
    if (!stamp || !stamp->IsRegular) {
      // Gone or never there: it is looked for again at each listing, as new.
      c = KnownClient{};
      leftOut[path] = stamp ? std::string(kNotARegularFile) : "无法读取 - " + stamp.error().message;
      continue;
    }
    // Another file under the path (replaced by mv) is a new one, as a new
    // name in a folder is.
    const bool added = !c.Seen || c.K.Stamp.Device != stamp->Device || c.K.Stamp.Inode != stamp->Inode;
    bringUpTo(c.K, added, *stamp, nowNs);
    c.Seen = true;
    std::optional<std::string> reason;
    const bool digest = due(c.K, *stamp, nowNs, listing, reason);
    if (c.K.Is == State::Listed || c.K.Is == State::Recheck) {
      const wire::SelfDescription& d = *c.Description;
      auto [taken, fresh] = platforms.try_emplace(d.Platform, path);
      if (!fresh) {
        leftOut[path] = "与 " + logEscaped(taken->second, LogEscape::KeepUtf8) + " 同为 " + d.Platform +
                        " 平台的客户端，每个平台只公布一个";
      } else {
        const std::string name = baseName(path);
        listing.List.Clients[d.Platform] = wire::ClientRelease{d.Version, c.K.Hash, stamp->Size, name};
        listing.Files.push_back(
            ListedFile{name, c.K.Hash, path, *stamp, false, c.K.Is == State::Listed, /*Client=*/true});
      }
    } else if (reason) {
      leftOut[path] = std::move(*reason);
    }
    if (digest && clientsOut_.insert(path).second) listing.Jobs.push_back(DigestJob{path, *stamp, true});
  }
}

// The file's entry, brought up to `stamp`: a new stamp is a new version,
// waiting to settle.
Catalog::Known& Catalog::sighted(const FileStamp& stamp, std::int64_t nowNs) {
  auto [known, added] = known_.try_emplace(Identity{stamp.Device, stamp.Inode});
  Known& k = known->second;
  if (auto kept = adopted_.find(known->first); added && kept != adopted_.end()) {
    if (sameIdentity(kept->second.Stamp, stamp)) {
      k.Stamp = stamp;
      k.Is = State::Listed;
      k.Hash = kept->second.Hash;
      k.QuietSinceNs = stamp.ModifiedNs;
      k.LastSeenNs = k.FirstSeenNs = nowNs;
      k.Tried = true;
      k.Digested = kept->second.Stamp;
      k.TakenNs = kept->second.TakenNs;
      ++adoptedUsed_;
      return k;
    }
  }
  bringUpTo(k, added, stamp, nowNs);
  return k;
}

void Catalog::bringUpTo(Known& k, bool added, const FileStamp& stamp, std::int64_t nowNs) {
  if (!added && sameStamp(k.Stamp, stamp)) {
    k.LastSeenNs = nowNs;
    return;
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
}

bool Catalog::due(const Known& k, const FileStamp& stamp, std::int64_t nowNs, Listing& listing,
                  std::optional<std::string>& leftOut) const {
  // Subtracted from the clock, which is never near the limits, where a
  // time set far ahead could overflow a sum.
  const bool settled = k.QuietSinceNs <= nowNs - settleNs_;
  bool digest = false;
  switch (k.Is) {
    case State::Waiting:
      digest = settled;
      if (!settled) {
        leftOut = "刚被修改，等待 " + std::to_string(settleNs_ / 1'000'000'000) + " 秒内不再变化";
        wakeBy(listing, k.QuietSinceNs + settleNs_, nowNs);
      }
      break;
    case State::Listed:
      if (renew_ && (stamp.ChangedNs != k.Digested.ChangedNs || mayBeRacy(k.Digested.ChangedNs, k.TakenNs))) {
        digest = stamp.ChangedNs < nowNs - kCoarseClockNs;
        if (!digest && stamp.ChangedNs <= nowNs) wakeBy(listing, stamp.ChangedNs + kCoarseClockNs + 1, nowNs);
      }
      break;
    case State::Recheck:
      digest = k.Stamp.ModifiedNs < nowNs - kCoarseClockNs;
      if (!digest && k.Stamp.ModifiedNs <= nowNs) wakeBy(listing, k.Stamp.ModifiedNs + kCoarseClockNs + 1, nowNs);
      break;
    case State::Incomplete: leftOut = k.Reason; break;
    case State::Failed:
    case State::Changing:  // changing again under the same stamp: not a file to read in a loop
      leftOut = k.Reason;
      digest = nowNs >= k.RetryAtNs;
      wakeBy(listing, k.RetryAtNs, nowNs);
      break;
  }
  // A file never digested holds the first list back while it may still
  // settle within a settle time of being found, or is being digested.
  if (!k.Tried) {
    if (settled || k.FirstSeenNs > nowNs - settleNs_) listing.Complete = false;
    wakeBy(listing, k.FirstSeenNs + settleNs_, nowNs);
  }
  return digest;
}

Status Catalog::listOne(const std::string& folder, bool retired, std::int64_t nowNs, Listing& listing,
                        std::set<Identity>& seen, std::map<Place, std::string>& leftOut) {
  auto entries = folders_.list(folder);
  if (!entries) return entries.error();
  // Names a Windows client would take for one file are all left out, settled
  // or not: whichever of them it downloaded last would win, every run.
  std::map<std::string, std::string> clashes;
  if (!retired) {
    std::vector<std::string> names;
    for (const auto& entry : *entries) {
      if (entry.Stamp.IsRegular && !nameLeftOutReason(entry.Name)) names.push_back(entry.Name);
    }
    clashes = windowsCaseClashes(names);
  }
  for (const auto& entry : *entries) {
    if (!entry.Stamp.IsRegular) continue;
    const Place place{retired, entry.Name};
    if (auto reason = nameLeftOutReason(entry.Name)) {
      leftOut[place] = std::move(*reason);
      continue;
    }
    if (auto clash = clashes.find(entry.Name); clash != clashes.end()) {
      leftOut[place] = "Windows 客户端会把它与 " + logEscaped(clash->second, LogEscape::KeepUtf8) +
                       " 当作同一个文件（名称只有字母大小写不同）";
      continue;
    }
    Identity id{entry.Stamp.Device, entry.Stamp.Inode};
    seen.insert(id);
    Known& k = sighted(entry.Stamp, nowNs);
    std::optional<std::string> reason;
    const bool digest = due(k, entry.Stamp, nowNs, listing, reason);
    if (reason) leftOut[place] = std::move(*reason);
    if (k.Is == State::Listed || k.Is == State::Recheck) {
      listing.Files.push_back(
          ListedFile{entry.Name, k.Hash, joinPath(folder, entry.Name), entry.Stamp, retired, k.Is == State::Listed});
      if (retired) {
        listing.List.Delete[entry.Name] = k.Hash;
        listing.DeleteBytes += entry.Stamp.Size;
      } else {
        listing.List.Mods.push_back(wire::Mod{entry.Name, k.Hash, entry.Stamp.Size});
        listing.ModsBytes += entry.Stamp.Size;
      }
    }
    if (digest && handedOut_.insert(id).second) {
      listing.Jobs.push_back(DigestJob{joinPath(folder, entry.Name), entry.Stamp});
    }
  }
  return Ok{};
}

void Catalog::record(const DigestOutcome& outcome) {
  if (outcome.Job.Client) return recordClient(outcome);
  const FileStamp& stamp = outcome.Job.Stamp;
  Identity id{stamp.Device, stamp.Inode};
  handedOut_.erase(id);
  auto known = known_.find(id);
  if (known == known_.end()) return;  // gone from both folders
  take(known->second, outcome);
}

void Catalog::recordClient(const DigestOutcome& outcome) {
  clientsOut_.erase(outcome.Job.Path);
  auto known = clients_.find(outcome.Job.Path);
  if (known == clients_.end() || !known->second.Seen) return;
  KnownClient& c = known->second;
  take(c.K, outcome);
  if (c.K.Is != State::Listed && c.K.Is != State::Recheck) return;
  // Whole and unchanged: now what it says of itself decides. The same
  // bytes would say the same again, so a refusal stands until it changes.
  const Result<wire::SelfDescription>& said = *outcome.Digested->Client;
  std::optional<std::string> refusal = said ? announceRefusal(*said, publisherKey_) : said.error().message;
  if (refusal) {
    c.K.Is = State::Incomplete;
    c.K.Reason = std::move(*refusal);
    c.Description.reset();
    return;
  }
  c.Description = *said;
}

void Catalog::take(Known& k, const DigestOutcome& outcome) {
  const FileStamp& stamp = outcome.Job.Stamp;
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
    k.Is = mayBeRacy(stamp.ModifiedNs, outcome.StartedNs) ? State::Recheck : State::Listed;
    k.Hash = outcome.Digested->Hash;
    k.Digested = stamp;
    k.TakenNs = outcome.StartedNs;
  }
}

void Catalog::adopt(const std::vector<CachedDigest>& digests) {
  for (const auto& digest : digests)
    adopted_.insert_or_assign(Identity{digest.Stamp.Device, digest.Stamp.Inode}, digest);
}

std::vector<CachedDigest> Catalog::digestsListed() const {
  std::vector<CachedDigest> digests;
  digests.reserve(listed_.size());
  for (const Identity& id : listed_) {
    auto known = known_.find(id);
    if (known == known_.end()) continue;
    const Known& k = known->second;
    digests.push_back(CachedDigest{k.Digested, k.Hash, k.TakenNs});
  }
  return digests;
}

}  // namespace quorvel::server
