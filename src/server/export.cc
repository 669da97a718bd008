// export.cc
//
// The export in three steps: the listing brought to rest (every file
// digested, as the publisher's first list), each listed file placed under
// its digest, then DEST looked over for hard links whose file was changed in
// place since. Copies in progress live in one hidden folder of DEST, held
// while written; the next run removes those a killed run left, and the
// folder goes once empty, so a sync tool finds nothing of them afterwards.
#include "server/export.h"

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <utility>

#include "common/chunked_read.h"
#include "common/digest.h"
#include "common/path.h"
#include "common/sha256.h"
#include "server/catalog.h"
#include "server/folders.h"

namespace quorvel::server {
namespace {

// Digest rounds before what is listed is exported.
constexpr int kListingRounds = 8;

// The folder of DEST that holds copies being written; not a digest, so
// never an entry.
constexpr const char* kWorkFolder = ".quorvel-export";

using Identity = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

Identity identityOf(const FileStamp& stamp) { return {stamp.Device, stamp.Inode}; }

// Lists and digests until the listing is complete as the publisher's first
// list is: every file digested once, or changing through a whole settle time
// (a file just written is waited for until it has settled, not left out).
// The digest rounds are bounded: a file rewritten without pause gets a new
// stamp at every listing and would keep them going.
Result<Listing> settledListing(const std::string& folder, const std::string& retired, std::int64_t settleNs,
                               const LogSink& log, Folders& folders, Clock& clock) {
  Catalog catalog(folder, retired, settleNs, log, folders);
  const std::atomic<bool> never{false};
  for (int round = 1;;) {
    const std::int64_t now = clock.wallNs();
    auto listing = catalog.list(now);
    if (!listing) return listing.error();
    if (!listing->Jobs.empty() && round < kListingRounds) {
      for (const auto& outcome : digestJobs(listing->Jobs, never, folders, clock)) catalog.record(outcome);
      ++round;
      continue;
    }
    if (listing->Complete || listing->WakeAtNs == 0 || round == kListingRounds) return listing;
    clock.sleepNs(listing->WakeAtNs - now);
  }
}

class Exporter {
 public:
  Exporter(std::string dest, const LogSink& log, Folders& folders)
      : dest_(std::move(dest)),
        work_(joinPath(dest_, kWorkFolder)),
        log_(log),
        folders_(folders),
        run_(std::random_device{}()) {}

  void note(const std::string& line) {
    if (log_) log_(line);
  }

  // Places one listed file; a failure is counted and logged.
  void place(const ListedFile& file, ExportSummary& summary) {
    auto placed = placeOne(file);
    if (!placed) {
      ++summary.Failed;
      note("无法导出 " + file.Path + " - " + placed.error().message);
      return;
    }
    switch (*placed) {
      case Placed::Present: ++summary.Present; return;
      case Placed::Linked: ++summary.Linked; break;
      case Placed::Copied: ++summary.Copied; break;
    }
    summary.NewBytes += file.Stamp.Size;
  }

  // An entry that is a hard link to a listed file but sits under another
  // digest got other bytes when that file was changed in place. Its own
  // bytes are gone; it is named for removal rather than left to be synced.
  void findChangedLinks(const std::vector<ListedFile>& files, ExportSummary& summary) {
    std::map<Identity, const ListedFile*> byIdentity;
    for (const auto& file : files) byIdentity.emplace(identityOf(file.Stamp), &file);
    auto folders = folders_.list(dest_);
    if (!folders) {
      ++summary.Failed;
      note(folders.error().message);
      return;
    }
    for (const auto& folder : *folders) {
      if (!isDigestText(folder.Name)) continue;
      auto entries = folders_.list(joinPath(dest_, folder.Name));
      if (!entries) continue;  // not a folder
      for (const auto& entry : *entries) {
        auto same = byIdentity.find(identityOf(entry.Stamp));
        if (!entry.Stamp.IsRegular || same == byIdentity.end() || same->second->Hash == folder.Name) continue;
        ++summary.Failed;
        note("导出的 " + joinPath(joinPath(dest_, folder.Name), entry.Name) + " 与 " + same->second->Path +
             " 是同一文件（硬链接），该文件已被原地修改，这个条目不再是其哈希值的内容：请删除它（旧版本已无法恢复）；"
             "更新文件时请用 mv 换入新文件，不要原地改写");
      }
    }
  }

  // Removes the copies a killed run left, then the work folder when empty.
  void tidyWorkFolder() {
    auto entries = folders_.list(work_);
    if (!entries) return;  // none
    for (const auto& entry : *entries) (void)folders_.removeIfAbandoned(joinPath(work_, entry.Name));
    (void)folders_.remove(work_);  // fails while another run still copies
  }

 private:
  enum class Placed { Present, Linked, Copied };

  Result<Placed> placeOne(const ListedFile& file) {
    auto opened = folders_.openRegular(file.Path);
    if (!opened) return opened.error();
    if (!sameStamp(opened->Stamp, file.Stamp)) return fail("文件在计算哈希值之后已被修改或替换，下次导出时再导出");
    const std::string folder = joinPath(dest_, file.Hash);
    if (auto s = folders_.makeFolder(folder); !s) return s.error();
    const std::string entry = joinPath(folder, file.Name);

    auto existing = folders_.stampOfPath(entry);
    if (existing && existing->IsRegular &&
        (identityOf(*existing) == identityOf(file.Stamp) || existing->Size == file.Stamp.Size)) {
      return Placed::Present;
    }
    if (!existing) {
      auto linked = folders_.linkOpened(*opened->Handle, entry);
      if (!linked) return linked.error();
      if (*linked) return Placed::Linked;
    }
    // A name there that is no whole entry is replaced in one step, and a
    // copy is made under a temporary name first: either way the entry's
    // name only ever names the digest's bytes.
    if (auto s = folders_.makeFolder(work_); !s) return s.error();
    // Named apart from another run's, which may copy into the same folder.
    const std::string temporary = joinPath(work_, std::to_string(run_) + "-" + std::to_string(++made_) + ".tmp");
    if (existing) {
      auto linked = folders_.linkOpened(*opened->Handle, temporary);
      if (!linked) return linked.error();
      if (*linked) {
        if (auto s = folders_.renameOver(temporary, entry); !s) {
          (void)folders_.remove(temporary);
          return s.error();
        }
        return Placed::Linked;
      }
    }
    if (auto s = copyChecked(*opened, file, temporary, entry); !s) return s.error();
    return Placed::Copied;
  }

  // Copies the opened file to `temporary` while digesting what it reads,
  // and renames the copy to `entry` only when it is the listed version
  // whole: the listed digest, and the stamp unchanged throughout.
  Status copyChecked(OpenedFile& source, const ListedFile& file, const std::string& temporary,
                     const std::string& entry) {
    auto created = folders_.createHeld(temporary, 0644);
    if (!created) return created.error();
    OpenFile& out = **created;
    auto abandon = [&](Error error) -> Status {
      (void)folders_.close(out);
      (void)folders_.remove(temporary);
      return error;
    };
    Sha256 sha;
    auto copied =
        readInChunks([&](char* buffer, std::size_t size,
                         std::uint64_t offset) { return folders_.readAt(*source.Handle, buffer, size, offset); },
                     [&](std::string_view bytes, std::uint64_t) -> Result<bool> {
                       sha.update(bytes);
                       if (auto s = folders_.write(out, bytes); !s) return s.error();
                       return true;
                     });
    if (!copied) return abandon(copied.error());
    const std::uint64_t offset = *copied;
    auto after = folders_.stampOf(*source.Handle);
    if (!after) return abandon(after.error());
    if (offset != file.Stamp.Size || !sameStamp(*after, file.Stamp) || digestText(sha.finish()) != file.Hash) {
      return abandon(fail("文件在复制时被修改，下次导出时再导出"));
    }
    if (auto s = folders_.sync(out); !s) return abandon(s.error());
    // Renamed while still held, so that no other run takes it for a leftover.
    if (auto s = folders_.renameOver(temporary, entry); !s) return abandon(s.error());
    return folders_.close(out);
  }

  std::string dest_;
  std::string work_;
  const LogSink& log_;
  Folders& folders_;
  std::uint32_t run_;
  std::uint64_t made_ = 0;
};

}  // namespace

Result<ExportSummary> exportByDigest(const std::string& folder, const std::string& retired, const std::string& dest,
                                     std::int64_t settleNs, const LogSink& log, Folders& folders, Clock& clock) {
  auto listing = settledListing(folder, retired, settleNs, log, folders, clock);
  if (!listing) return listing.error();
  if (auto s = folders.makeFolder(dest); !s) return fail("无法创建导出文件夹 - " + s.error().message);
  Exporter exporter(dest, log, folders);
  exporter.tidyWorkFolder();
  ExportSummary summary;
  // A name that is published and retired with the same bytes is one entry.
  std::set<std::pair<std::string, std::string>> placed;
  for (const auto& file : listing->Files) {
    if (!placed.emplace(file.Hash, file.Name).second) continue;
    ++summary.Files;
    exporter.place(file, summary);
  }
  exporter.findChangedLinks(listing->Files, summary);
  exporter.tidyWorkFolder();
  return summary;
}

std::string exportSummaryText(const ExportSummary& s) {
  std::string text = "导出完成：" + std::to_string(s.Files) + " 个文件；新条目 " + std::to_string(s.Linked + s.Copied) +
                     " 个（硬链接 " + std::to_string(s.Linked) + " 个，复制 " + std::to_string(s.Copied) + " 个，共 " +
                     std::to_string(s.NewBytes) + " 字节）；已有条目 " + std::to_string(s.Present) + " 个";
  if (s.Failed > 0) text += "；出错 " + std::to_string(s.Failed) + " 处（见上）";
  return text;
}

}  // namespace quorvel::server
