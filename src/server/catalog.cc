// catalog.cc
//
// Listing the two folders against the remembered digests, and digesting one
// listed file with the checks that tell a settled version from one in change.
#include "server/catalog.h"

#include <memory>

#include "common/digest.h"
#include "common/names.h"
#include "common/path.h"
#include "common/sha256.h"
#include "common/text.h"

namespace quorvel::server {

Result<Digest> digestListed(const std::string& path, const FileStamp& listed, const std::atomic<bool>* cancel) {
  auto opened = openRegularFile(path);
  if (!opened) return opened.error();
  if (!sameStamp(opened->Stamp, listed)) return Digest{};
  thread_local std::unique_ptr<char[]> buffer(new char[kDigestChunkSize]);
  Sha256 sha;
  std::uint64_t offset = 0;
  for (;;) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return fail("digest of " + path + " cancelled");
    auto n = readAt(opened->Handle, buffer.get(), kDigestChunkSize, offset);
    if (!n) return n.error();
    if (*n == 0) break;
    sha.update(std::string_view(buffer.get(), *n));
    offset += *n;
    if (offset > listed.Size) break;  // grown since listed: no need to read on
  }
  auto after = stampOfFile(opened->Handle);
  if (!after) return after.error();
  auto atPath = stampOfPath(path);
  if (!atPath) return atPath.error();
  Digest digest;
  digest.Hash = digestText(sha.finish());
  digest.Stable = offset == listed.Size && sameStamp(*after, listed) && sameStamp(*atPath, listed);
  return digest;
}

DigestOutcome digestJob(const DigestJob& job, const std::atomic<bool>* cancel) {
  std::int64_t started = wallClockNs();
  return DigestOutcome{job, digestListed(job.Path, job.Stamp, cancel), started};
}

Catalog::Catalog(std::string folder, std::string retiredFolder, LogSink log)
    : folder_(std::move(folder)), retiredFolder_(std::move(retiredFolder)), log_(std::move(log)) {}

void Catalog::note(const std::string& line) {
  if (log_) log_(line);
}

Result<Listing> Catalog::list(std::int64_t nowNs) {
  Listing listing;
  std::set<Identity> seen;
  if (auto s = listOne(folder_, false, nowNs, listing, seen); !s) {
    return fail("无法读取发布文件夹 - " + s.error().message);
  }
  if (!retiredFolder_.empty()) {
    if (auto s = listOne(retiredFolder_, true, nowNs, listing, seen); !s) {
      return fail("无法读取停用文件夹 - " + s.error().message);
    }
  }
  // Only what the folders still hold is remembered.
  std::erase_if(known_, [&](const auto& item) { return !seen.contains(item.first) && !handedOut_.contains(item.first); });
  return listing;
}

Status Catalog::listOne(const std::string& folder, bool retired, std::int64_t nowNs, Listing& listing,
                        std::set<Identity>& seen) {
  auto entries = listFolder(folder);
  if (!entries) return entries.error();
  for (const auto& entry : *entries) {
    if (!entry.Stamp.IsRegular) continue;
    if (!isPlainFileName(entry.Name) || !isUtf8(entry.Name)) {
      // The client could never ask for it by this name, nor store it.
      if (refusedNames_.insert(joinPath(folder, entry.Name)).second) {
        note("文件名无法发布，已跳过：" + joinPath(folder, entry.Name));
      }
      ++listing.LeftOut;
      continue;
    }
    Identity id{entry.Stamp.Device, entry.Stamp.Inode};
    seen.insert(id);
    auto known = known_.find(id);
    const Known* same = known != known_.end() && sameStamp(known->second.Stamp, entry.Stamp) ? &known->second : nullptr;
    bool digest = true;
    if (same != nullptr) {
      switch (same->Is) {
        case State::Settled:
          digest = false;
          break;
        case State::Unsettled:
          // Subtracted from the clock, which is never near the limit, where
          // a modification time set far ahead could overflow a sum.
          digest = same->Stamp.ModifiedNs < nowNs - kUnsettledNs;
          break;
        case State::Failed:
        case State::Changing:  // changing again under the same stamp: not a file to read in a loop
          digest = nowNs >= same->RetryAtNs;
          break;
      }
      if (same->Is == State::Settled || same->Is == State::Unsettled) {
        if (retired) {
          listing.List.Delete[entry.Name] = same->Hash;
          listing.DeleteBytes += entry.Stamp.Size;
        } else {
          listing.List.Mods.push_back(Mod{entry.Name, same->Hash});
          listing.ModsBytes += entry.Stamp.Size;
        }
      } else {
        ++listing.LeftOut;
      }
    }
    if (known == known_.end()) listing.Complete = false;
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
  auto [known, added] = known_.try_emplace(id);
  Known& k = known->second;
  if (!outcome.Digested) {
    const std::string& message = outcome.Digested.error().message;
    if (added || k.Is != State::Failed || k.Failure != message) {
      note("无法计算文件的哈希值，暂不列出 - " + message);
    }
    k = Known{stamp, State::Failed, {}, message, outcome.StartedNs + kRetryFailedNs};
  } else if (!outcome.Digested->Stable) {
    if (added || k.Is != State::Changing) note("文件正在被修改，暂不列出：" + outcome.Job.Path);
    k = Known{stamp, State::Changing, {}, {}, outcome.StartedNs + kRetryFailedNs};
  } else {
    bool settled = stamp.ModifiedNs < outcome.StartedNs - kUnsettledNs;
    k = Known{stamp, settled ? State::Settled : State::Unsettled, outcome.Digested->Hash, {}, 0};
  }
}

}  // namespace quorvel::server
