// export.cc
//
// The export in three steps: the listing brought to rest (every file
// digested, as the publisher's first list), each listed file placed under
// its digest, then DEST looked over for what must not be synced: hard links
// whose file was changed in place since, and digest names that are no
// folders of their own. DEST is opened once and every name in it is reached
// from that folder, or from a folder opened inside it, never through a link
// (Folders' Dir and its calls), so that whoever may write into DEST cannot
// have the export write or remove anywhere else by swapping a name for a
// link, even while a copy is written. Copies in progress live in one hidden
// folder of DEST, held while written; the next run removes those a killed
// run left (names of the export's own form only), and the folder goes once
// empty, so a sync tool finds nothing of them afterwards.
#include "server/export.h"

#include <algorithm>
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
#include "server/digest_cache.h"
#include "server/folders.h"

namespace quorvel::server {
namespace {

// Digest rounds before what is listed is exported.
constexpr int kListingRounds = 8;

// The folder of DEST that holds copies being written; not a digest, so
// never an entry.
constexpr const char* kWorkFolder = ".quorvel-export";

using Identity = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

// A name the export gives a copy while it is written: "<run>-<count>.tmp".
bool isCopyName(std::string_view name) {
  constexpr std::string_view kEnd = ".tmp";
  if (!name.ends_with(kEnd)) return false;
  name.remove_suffix(kEnd.size());
  const auto dash = name.find('-');
  auto digits = [](std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return dash != std::string_view::npos && digits(name.substr(0, dash)) && digits(name.substr(dash + 1));
}

Identity identityOf(const FileStamp& stamp) { return {stamp.Device, stamp.Inode}; }

// Lists and digests until the listing is complete as the publisher's first
// list is: every file digested once, or changing through a whole settle time
// (a file just written is waited for until it has settled, not left out).
// The digest rounds are bounded: a file rewritten without pause gets a new
// stamp at every listing and would keep them going. The digest cache, when
// there is one, is read before the first listing and written after the last.
Result<Listing> settledListing(const std::string& folder, const std::string& retired, std::int64_t settleNs,
                               const LogSink& log, Folders& folders, Clock& clock,
                               const std::vector<std::string>& clientFiles, DigestCache* cache) {
  Catalog catalog(folder, retired, settleNs, log, folders);
  catalog.announceClients(clientFiles, {});
  if (cache != nullptr) catalog.adopt(cache->load(clock.wallNs()));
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
    if (listing->Complete || listing->WakeAtNs == 0 || round == kListingRounds) {
      if (cache != nullptr) cache->save(catalog.digestsListed(), clock.wallNs());
      return listing;
    }
    clock.sleepNs(listing->WakeAtNs - now);
  }
}

class Exporter {
 public:
  Exporter(Dir& dest, const LogSink& log, Folders& folders)
      : dest_(dest), log_(log), folders_(folders), run_(std::random_device{}()) {}

  void note(const std::string& line) {
    if (log_) log_(line);
  }

  // Opens the work folder an earlier run left, if any, and removes the
  // copies a killed run left in it. Something there that is no folder of
  // its own was not made by an export: it is a failure, and left as it is.
  Status takeLeftWorkFolder() {
    if (!folders_.stampAt(dest_, kWorkFolder)) return Ok{};  // none
    auto work = openFolder(kWorkFolder, false);
    if (!work) return work.error();
    work_ = std::move(*work);
    tidyWorkFolder();
    return Ok{};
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

  // Looks DEST over. An entry that is a hard link to a listed file but sits
  // under another digest got other bytes when that file was changed in
  // place: its own bytes are gone, and it is named for removal rather than
  // left to be synced. A digest name that is no folder of its own (a link)
  // was not made by the export, and is named too.
  void findWhatDoesNotBelong(const std::vector<ListedFile>& files, ExportSummary& summary) {
    std::map<Identity, const ListedFile*> byIdentity;
    for (const auto& file : files) byIdentity.emplace(identityOf(file.Stamp), &file);
    auto folders = folders_.listAt(dest_);
    if (!folders) {
      ++summary.Failed;
      note(folders.error().message);
      return;
    }
    for (const auto& folder : *folders) {
      if (!isDigestText(folder.Name)) continue;
      auto opened = folders_.openDirAt(dest_, folder.Name);
      if (!opened) continue;  // gone meanwhile, or unreadable: nothing of it is placed
      if (*opened == nullptr) {
        ++summary.Failed;
        note(notAFolder(folder.Name).message);
        continue;
      }
      Dir& dir = **opened;
      auto entries = folders_.listAt(dir);
      if (!entries) continue;
      for (const auto& entry : *entries) {
        auto same = byIdentity.find(identityOf(entry.Stamp));
        if (!entry.Stamp.IsRegular || same == byIdentity.end() || same->second->Hash == folder.Name) continue;
        ++summary.Failed;
        note("导出的 " + dir.pathOf(entry.Name) + " 与 " + same->second->Path +
             " 是同一文件（硬链接），该文件已被原地修改，这个条目不再是其哈希值的内容：请删除它（旧版本已无法恢复）；"
             "更新文件时请用 mv 换入新文件，不要原地改写");
      }
    }
  }

  // Removes the copies a killed run left in the work folder (names of the
  // export's own form only), then the work folder when empty.
  void tidyWorkFolder() {
    if (!work_) return;
    if (auto entries = folders_.listAt(*work_)) {
      for (const auto& entry : *entries) {
        if (isCopyName(entry.Name)) (void)folders_.removeIfAbandonedAt(*work_, entry.Name);
      }
    }
    work_.reset();
    // Fails while another run still copies, or while something else is in it.
    (void)folders_.removeFolderAt(dest_, kWorkFolder);
  }

 private:
  enum class Placed { Present, Linked, Copied };

  // What is said of a name in DEST that should be a folder the export made
  // and is something else: it is neither used nor removed.
  Error notAFolder(const std::string& name) const {
    if (name == kWorkFolder) {
      return fail("导出文件夹中的 " + dest_.pathOf(name) +
                  " 不是文件夹本身（是链接或其他文件），不是导出建立的：导出不会使用也不会删除它，请检查后删除它");
    }
    return fail("导出文件夹中的 " + dest_.pathOf(name) +
                " 不是文件夹本身（是链接或其他文件），不是导出建立的：导出不会写入它，请检查后删除它");
  }

  // The folder `name` of DEST, made first when `making`, opened without
  // following a link.
  Result<std::unique_ptr<Dir>> openFolder(const std::string& name, bool making) {
    if (making) {
      if (auto s = folders_.makeFolderAt(dest_, name); !s) {
        auto there = folders_.openDirAt(dest_, name);
        if (there && *there == nullptr) return notAFolder(name);
        return s.error();
      }
    }
    auto folder = folders_.openDirAt(dest_, name);
    if (!folder) return folder.error();
    if (*folder == nullptr) return notAFolder(name);
    return folder;
  }

  Result<Dir*> workFolder() {
    if (!work_) {
      auto work = openFolder(kWorkFolder, true);
      if (!work) return work.error();
      work_ = std::move(*work);
    }
    return work_.get();
  }

  // Whether the regular file `name` of `folder` holds the bytes of the
  // listed digest.
  Result<bool> holdsDigest(Dir& folder, const std::string& name, const ListedFile& file) {
    auto opened = folders_.openRegularAt(folder, name);
    if (!opened) return opened.error();
    Sha256 sha;
    auto read =
        readInChunks([&](char* buffer, std::size_t size,
                         std::uint64_t offset) { return folders_.readAt(*opened->Handle, buffer, size, offset); },
                     [&](std::string_view bytes, std::uint64_t) -> Result<bool> {
                       sha.update(bytes);
                       return true;
                     });
    if (!read) return read.error();
    return *read == file.Stamp.Size && digestText(sha.finish()) == file.Hash;
  }

  Result<Placed> placeOne(const ListedFile& file) {
    auto opened = folders_.openRegular(file.Path);
    if (!opened) return opened.error();
    if (!sameStamp(opened->Stamp, file.Stamp)) return fail("文件在计算哈希值之后已被修改或替换，下次导出时再导出");
    auto entryFolder = openFolder(file.Hash, true);
    if (!entryFolder) return entryFolder.error();
    Dir& folder = **entryFolder;

    // Whole only when it is the very file, or its bytes are the digest's.
    auto existing = folders_.stampAt(folder, file.Name);
    if (existing && existing->IsRegular && existing->Size == file.Stamp.Size) {
      if (identityOf(*existing) == identityOf(file.Stamp)) return Placed::Present;
      auto whole = holdsDigest(folder, file.Name, file);
      if (!whole) return whole.error();
      if (*whole) return Placed::Present;
    }
    if (!existing) {
      auto linked = folders_.linkOpenedAt(*opened->Handle, folder, file.Name);
      if (!linked) return linked.error();
      if (*linked) return Placed::Linked;
    }
    // A name there that is no whole entry is replaced in one step, and a
    // copy is made under a temporary name first: either way the entry's
    // name only ever names the digest's bytes.
    auto work = workFolder();
    if (!work) return work.error();
    // Named apart from another run's, which may copy into the same folder.
    const std::string temporary = std::to_string(run_) + "-" + std::to_string(++made_) + ".tmp";
    if (existing) {
      auto linked = folders_.linkOpenedAt(*opened->Handle, **work, temporary);
      if (!linked) return linked.error();
      if (*linked) {
        if (auto s = folders_.renameAt(**work, temporary, folder, file.Name); !s) {
          (void)folders_.removeAt(**work, temporary);
          return s.error();
        }
        noteReplaced(folder, file);
        return Placed::Linked;
      }
    }
    if (auto s = copyChecked(*opened, file, **work, temporary, folder); !s) return s.error();
    if (existing) noteReplaced(folder, file);
    return Placed::Copied;
  }

  // An entry that was there under the digest with other bytes (cut short,
  // damaged, or put there by someone) was replaced by the digest's own.
  void noteReplaced(Dir& folder, const ListedFile& file) {
    note("导出文件夹中的 " + folder.pathOf(file.Name) + " 不是其哈希值的内容，已换成 " + file.Path + " 的这个版本");
  }

  // Copies the opened file to `temporary` in `work` while digesting what it
  // reads, and renames the copy into `folder` only when it is the listed
  // version whole: the listed digest, and the stamp unchanged throughout.
  Status copyChecked(OpenedFile& source, const ListedFile& file, Dir& work, const std::string& temporary, Dir& folder) {
    auto created = folders_.createHeldAt(work, temporary, 0644);
    if (!created) return created.error();
    OpenFile& out = **created;
    auto abandon = [&](Error error) -> Status {
      (void)folders_.close(out);
      (void)folders_.removeAt(work, temporary);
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
    if (auto s = folders_.renameAt(work, temporary, folder, file.Name); !s) return abandon(s.error());
    return folders_.close(out);
  }

  Dir& dest_;
  std::unique_ptr<Dir> work_;  // opened once needed, until tidied
  const LogSink& log_;
  Folders& folders_;
  std::uint32_t run_;
  std::uint64_t made_ = 0;
};

}  // namespace

Result<ExportSummary> exportByDigest(const std::string& folder, const std::string& retired, const std::string& dest,
                                     std::int64_t settleNs, const LogSink& log, Folders& folders, Clock& clock,
                                     const std::vector<std::string>& clientFiles, const std::string& digestCache) {
  std::unique_ptr<DigestCache> cache;
  if (!digestCache.empty()) cache = std::make_unique<DigestCache>(digestCache, folder, log, folders);
  auto listing = settledListing(folder, retired, settleNs, log, folders, clock, clientFiles, cache.get());
  if (!listing) return listing.error();
  if (auto s = folders.makeFolder(dest); !s) return fail("无法创建导出文件夹 - " + s.error().message);
  auto destDir = folders.openDir(dest);
  if (!destDir) return fail("无法打开导出文件夹 - " + destDir.error().message);
  if (*destDir == nullptr) return fail("无法打开导出文件夹 - " + dest + " 不是文件夹本身（是链接或其他文件）");
  Exporter exporter(**destDir, log, folders);
  if (auto s = exporter.takeLeftWorkFolder(); !s) return s.error();
  ExportSummary summary;
  // A name that is published and retired with the same bytes is one entry.
  std::set<std::pair<std::string, std::string>> placed;
  for (const auto& file : listing->Files) {
    if (!placed.emplace(file.Hash, file.Name).second) continue;
    ++summary.Files;
    exporter.place(file, summary);
  }
  exporter.findWhatDoesNotBelong(listing->Files, summary);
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
