#include "server/catalog.h"

#include <memory>

#include "common/digest.h"
#include "common/names.h"
#include "common/path.h"
#include "common/sha256.h"
#include "common/text.h"

namespace quorvel::server {

Result<Digest> digestListed(const std::string& path, const FileStamp& listed) {
  auto opened = openRegularFile(path);
  if (!opened) return opened.error();
  if (!sameStamp(opened->Stamp, listed)) return Digest{};
  thread_local std::unique_ptr<char[]> buffer(new char[kDigestChunkSize]);
  Sha256 sha;
  std::uint64_t offset = 0;
  for (;;) {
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

Catalog::Catalog(std::string folder, LogSink log) : folder_(std::move(folder)), log_(std::move(log)) {}

void Catalog::note(const std::string& line) {
  if (log_) log_(line);
}

Result<std::vector<Mod>> Catalog::scan() {
  std::lock_guard lock(mutex_);
  auto entries = listFolder(folder_);
  if (!entries) return entries.error();

  std::vector<Mod> files;
  std::map<std::string, Cached> kept;
  for (const auto& entry : *entries) {
    if (!entry.Stamp.IsRegular) continue;
    if (!isPlainFileName(entry.Name) || !isUtf8(entry.Name)) {
      // The client could never ask for it by this name, nor store it.
      if (refusedNames_.insert(entry.Name).second) {
        note("文件名无法发布，已跳过：" + joinPath(folder_, entry.Name));
      }
      continue;
    }
    if (auto hit = cache_.find(entry.Name); hit != cache_.end() && sameStamp(hit->second.Stamp, entry.Stamp)) {
      files.push_back(Mod{entry.Name, hit->second.Hash});
      kept.insert(*hit);
      continue;
    }
    std::string path = joinPath(folder_, entry.Name);
    std::int64_t started = wallClockNs();
    auto digest = digestListed(path, entry.Stamp);
    digests_.fetch_add(1);
    if (!digest) {
      note("无法计算文件的哈希值，本次未列出 - " + digest.error().message);
      continue;
    }
    if (!digest->Stable) {
      note("文件正在被修改，本次未列出：" + path);
      continue;
    }
    files.push_back(Mod{entry.Name, digest->Hash});
    // Subtracted from the clock, which is never near the limit, where a
    // modification time set far ahead could overflow a sum.
    if (entry.Stamp.ModifiedNs < started - kUnsettledNs) {
      kept.emplace(entry.Name, Cached{entry.Stamp, digest->Hash});
    }
  }
  // Only what the folder still holds stays cached.
  cache_ = std::move(kept);
  return files;
}

}  // namespace quorvel::server
