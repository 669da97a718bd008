// digest_cache.cc
//
// The cache's text, written and read in one spelling, the trust rule, and
// the file's reading and replacing through the Folders seam.
#include "server/digest_cache.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include "common/chunked_read.h"
#include "common/log_escape.h"
#include "common/percent.h"
#include "common/sha256.h"

namespace quorvel::server {
namespace {

constexpr std::string_view kWritten = "written ";
constexpr std::string_view kChecksum = "sha256 ";

// Printable ASCII stays, but a space (the field separator) and "%".
std::string escapedFolder(std::string_view folder) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : folder) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7F && byte != '%') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

// A number in its one spelling: decimal digits without a leading zero (but
// "0" itself) or "+", and "-" only before a digit other than zero.
template <typename Number>
std::optional<Number> numberField(std::string_view text) {
  Number value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (std::to_string(value) != text) return std::nullopt;
  return value;
}

auto identityOf(const CachedDigest& d) { return std::tie(d.Stamp.Device, d.Stamp.Inode); }

std::optional<CachedDigest> entryLine(std::string_view line) {
  std::string_view fields[7];
  for (std::size_t i = 0; i < 7; ++i) {
    const auto space = line.find(' ');
    if ((space == std::string_view::npos) != (i == 6)) return std::nullopt;
    fields[i] = line.substr(0, space);
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  }
  auto device = numberField<std::uint64_t>(fields[0]);
  auto inode = numberField<std::uint64_t>(fields[1]);
  auto size = numberField<std::uint64_t>(fields[2]);
  auto modified = numberField<std::int64_t>(fields[3]);
  auto changed = numberField<std::int64_t>(fields[4]);
  auto taken = numberField<std::int64_t>(fields[5]);
  if (!device || !inode || !size || !modified || !changed || !taken || !isDigestText(fields[6])) return std::nullopt;
  CachedDigest d;
  d.Stamp.IsRegular = true;
  d.Stamp.Device = *device;
  d.Stamp.Inode = *inode;
  d.Stamp.Size = *size;
  d.Stamp.ModifiedNs = *modified;
  d.Stamp.ChangedNs = *changed;
  d.TakenNs = *taken;
  d.Hash = std::string(fields[6]);
  return d;
}

}  // namespace

std::string digestCacheText(const DigestCacheFile& file) {
  std::string text = std::string(kDigestCacheFormat) + std::to_string(kDigestCacheVersion) + " " +
                     escapedFolder(file.Folder) + "\n" + std::string(kWritten) + std::to_string(file.WrittenNs) + "\n";
  for (const auto& d : file.Digests) {
    text += std::to_string(d.Stamp.Device) + " " + std::to_string(d.Stamp.Inode) + " " + std::to_string(d.Stamp.Size) +
            " " + std::to_string(d.Stamp.ModifiedNs) + " " + std::to_string(d.Stamp.ChangedNs) + " " +
            std::to_string(d.TakenNs) + " " + d.Hash + "\n";
  }
  text += std::string(kChecksum) + digestOfBytes(text) + "\n";
  return text;
}

Result<DigestCacheFile> parseDigestCache(std::string_view text) {
  if (text.empty()) return fail("文件为空");
  const std::string_view first = text.substr(0, text.find('\n'));
  if (!first.starts_with(kDigestCacheFormat)) return fail("不是摘要缓存文件");
  const std::string version = std::to_string(kDigestCacheVersion) + " ";
  if (first.substr(std::string_view(kDigestCacheFormat).size(), version.size()) != version) {
    return fail("是另一种格式版本的摘要缓存");
  }
  // The checksum line ends the text; anything cut short lacks it.
  if (text.back() != '\n') return fail("不完整（被截断）");
  const auto lastStart = text.rfind('\n', text.size() - 2) + 1;  // 0 when there is one line
  const std::string_view last = text.substr(lastStart, text.size() - 1 - lastStart);
  if (lastStart == 0 || !last.starts_with(kChecksum) || !isDigestText(last.substr(kChecksum.size()))) {
    return fail("不完整（被截断）");
  }
  if (digestOfBytes(text.substr(0, lastStart)) != last.substr(kChecksum.size())) return fail("校验和不符（已损坏）");

  // Written by us, then: every line must read as we write it.
  DigestCacheFile file;
  std::size_t number = 0;
  auto damaged = [&] { return fail("第 " + std::to_string(number) + " 行无法读取（已损坏）"); };
  std::string_view rest = text.substr(0, lastStart);
  auto nextLine = [&] {
    ++number;
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return line;
  };
  const std::string_view head = nextLine();
  const std::string_view folderText = head.substr(std::string_view(kDigestCacheFormat).size() + version.size());
  auto folder = strictPercentDecoded(folderText, PercentForm::PathSegment);
  if (!folder || escapedFolder(*folder) != folderText) return damaged();
  file.Folder = std::move(*folder);
  if (rest.empty()) {
    ++number;  // the line of the time is missing
    return damaged();
  }
  const std::string_view written = nextLine();
  auto writtenNs =
      written.starts_with(kWritten) ? numberField<std::int64_t>(written.substr(kWritten.size())) : std::nullopt;
  if (!writtenNs) return damaged();
  file.WrittenNs = *writtenNs;
  while (!rest.empty()) {
    auto entry = entryLine(nextLine());
    if (!entry || (!file.Digests.empty() && !(identityOf(file.Digests.back()) < identityOf(*entry)))) {
      return damaged();
    }
    file.Digests.push_back(std::move(*entry));
  }
  return file;
}

TrustedDigests trustedDigests(const DigestCacheFile& file, std::int64_t nowNs) {
  TrustedDigests trusted;
  const bool clockWentBack =
      nowNs < file.WrittenNs ||
      std::any_of(file.Digests.begin(), file.Digests.end(), [&](const auto& d) { return d.TakenNs > file.WrittenNs; });
  if (clockWentBack) {
    trusted.ClockWentBack = true;
    return trusted;
  }
  for (const auto& d : file.Digests) {
    if (mayBeRacy(d.Stamp.ModifiedNs, d.TakenNs) || mayBeRacy(d.Stamp.ChangedNs, d.TakenNs)) {
      ++trusted.Racy;
    } else {
      trusted.Digests.push_back(d);
    }
  }
  return trusted;
}

DigestCache::DigestCache(std::string path, std::string folder, LogSink log, Folders& folders)
    : path_(std::move(path)), folder_(std::move(folder)), log_(std::move(log)), folders_(folders) {}

void DigestCache::note(const std::string& line) {
  if (log_) log_(line);
}

std::vector<CachedDigest> DigestCache::load(std::int64_t nowNs) {
  held_.reset();
  const std::string shown = logEscaped(path_, LogEscape::KeepUtf8);
  auto opened = folders_.openRegular(path_);
  if (!opened) {
    // Missing at the first start, a folder or a link in its place, not ours to read.
    note("无法读取摘要缓存，每个文件都重新计算哈希值 - " + opened.error().message);
    return {};
  }
  const auto ignored = [&](const std::string& why) {
    note("摘要缓存 " + shown + " " + why + "，已整个忽略，每个文件都重新计算哈希值，稍后重写");
    return std::vector<CachedDigest>{};
  };
  if (opened->Stamp.Size > kDigestCacheMaxBytes) return ignored("太大，不是摘要缓存文件");
  std::string text;
  auto read = readInChunks([&](char* buffer, std::size_t size,
                               std::uint64_t offset) { return folders_.readAt(*opened->Handle, buffer, size, offset); },
                           [&](std::string_view chunk, std::uint64_t) -> Result<bool> {
                             text.append(chunk);
                             return text.size() <= kDigestCacheMaxBytes;
                           });
  if (!read) {
    note("无法读取摘要缓存，每个文件都重新计算哈希值 - " + read.error().message);
    return {};
  }
  auto file = parseDigestCache(text);
  if (!file) return ignored(file.error().message);
  if (file->Folder != folder_) {
    return ignored("属于另一个发布文件夹（" + logEscaped(file->Folder, LogEscape::KeepUtf8) + "）");
  }
  held_ = file->Digests;
  TrustedDigests trusted = trustedDigests(*file, nowNs);
  if (trusted.ClockWentBack) {
    note("系统时钟早于摘要缓存 " + shown + " 中记下的时间（时钟被调回过），其中的哈希值都不可信，每个文件都重新计算");
    return {};
  }
  std::string line = "已读取摘要缓存 " + shown + "：" + std::to_string(file->Digests.size()) + " 个哈希值";
  if (trusted.Racy > 0) {
    line += "，其中 " + std::to_string(trusted.Racy) + " 个取哈希值时文件刚有改动，不可信，重新计算";
  }
  note(line);
  return std::move(trusted.Digests);
}

bool DigestCache::save(const std::vector<CachedDigest>& digests, std::int64_t nowNs) {
  if (held_ && *held_ == digests) return true;
  const std::string temporary = path_ + ".tmp";
  auto failed = [&](const Error& error) {
    if (!failing_) note("无法写入摘要缓存，继续运行，下次启动时重新计算哈希值 - " + error.message);
    failing_ = true;
    return false;
  };
  // One a crash left (not one another process still writes).
  (void)folders_.removeIfAbandoned(temporary);
  auto created = folders_.createHeld(temporary, 0644);
  if (!created) return failed(created.error());
  OpenFile& out = **created;
  auto abandon = [&](const Error& error) {
    (void)folders_.close(out);
    (void)folders_.remove(temporary);
    return failed(error);
  };
  const std::string text = digestCacheText(DigestCacheFile{folder_, nowNs, digests});
  if (auto s = folders_.write(out, text); !s) return abandon(s.error());
  if (auto s = folders_.sync(out); !s) return abandon(s.error());
  // Renamed while still held, so that no other process takes it for a leftover.
  if (auto s = folders_.renameOver(temporary, path_); !s) return abandon(s.error());
  if (auto s = folders_.close(out); !s) return failed(s.error());
  held_ = digests;
  if (failing_) note("摘要缓存 " + logEscaped(path_, LogEscape::KeepUtf8) + " 又能写入了");
  failing_ = false;
  return true;
}

}  // namespace quorvel::server
