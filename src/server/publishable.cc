// publishable.cc
//
// The name rules, and the check of a zip archive's end records.
#include "server/publishable.h"

#include <array>
#include <utility>

#include "common/names.h"
#include "common/text.h"

namespace quorvel::server {
namespace {

struct Ending {
  std::string_view Suffix;
  std::string_view Reason;
};

// Endings that tools give a file while they are still writing it, or leave
// beside the real one.
constexpr std::array<Ending, 6> kTemporaryEndings = {{
    {".filepart", "上传中的临时文件"},  // WinSCP
    {".part", "上传中的临时文件"},
    {".partial", "上传中的临时文件"},
    {".crdownload", "下载中的临时文件"},
    {".tmp", "临时文件"},
    {".swp", "编辑器的临时文件"},
}};

bool endsWithIgnoringCase(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && equalsIgnoringAsciiCase(name.substr(name.size() - suffix.size()), suffix);
}

constexpr std::string_view kLocalHeader = "PK\x03\x04";
constexpr std::string_view kEndRecord = "PK\x05\x06";
constexpr std::string_view kZip64Locator = "PK\x06\x07";
constexpr std::string_view kZip64Record = "PK\x06\x06";
constexpr std::size_t kEndRecordBytes = 22;
constexpr std::size_t kZip64LocatorBytes = 20;
constexpr std::size_t kZip64RecordBytes = 56;

// Little-endian numbers at `at`; the caller has checked the bounds.
std::uint64_t littleEndian(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The central directory [offset, offset + size) must end by `end`.
bool endsBy(std::uint64_t offset, std::uint64_t size, std::uint64_t end) {
  return offset <= end && size <= end - offset;
}

}  // namespace

std::optional<std::string> nameLeftOutReason(std::string_view name) {
  if (!isUtf8(name)) return std::string("文件名不是 UTF-8 编码，客户端无法请求");
  // Said without the name, which the log line shows escaped beside it.
  if (!isPlainFileName(name)) return std::string("客户端无法按此名称请求（名称含有 \\ 或 :）");
  if (name.front() == '.') return std::string("隐藏文件（名称以 . 开头）");
  for (const auto& ending : kTemporaryEndings) {
    if (endsWithIgnoringCase(name, ending.Suffix)) return std::string(ending.Reason);
  }
  if (name.back() == '~') return std::string("编辑器的备份文件");
  if (auto problem = windowsNameProblem(name)) return "Windows 客户端无法保存此文件名 - " + *problem;
  return std::nullopt;
}

std::optional<std::string> archiveProblem(std::string_view tail, std::uint64_t size) {
  const std::uint64_t tailStart = size - tail.size();
  // The record is the one whose comment runs exactly to the end; searched
  // from the end, as its comment may hold anything.
  std::optional<std::size_t> end;
  for (std::size_t at = tail.size() >= kEndRecordBytes ? tail.size() - kEndRecordBytes + 1 : 0; at-- > 0;) {
    if (tail.compare(at, 4, kEndRecord) == 0 && at + kEndRecordBytes + littleEndian(tail, at + 20, 2) == tail.size()) {
      end = at;
      break;
    }
  }
  if (!end) return std::string("压缩包不完整（文件末尾没有中央目录结束记录，可能仍在上传或已被截断）");

  std::uint64_t directorySize = littleEndian(tail, *end + 12, 4);
  std::uint64_t directoryOffset = littleEndian(tail, *end + 16, 4);
  std::uint64_t directoryEnd = tailStart + *end;
  if (*end >= kZip64LocatorBytes && tail.compare(*end - kZip64LocatorBytes, 4, kZip64Locator) == 0) {
    // ZIP64: the sizes and offsets that do not fit the record above are in
    // a record of their own before the locator, found through it.
    const std::size_t locator = *end - kZip64LocatorBytes;
    const std::uint64_t record = littleEndian(tail, locator + 8, 8);
    if (!endsBy(record, kZip64RecordBytes, tailStart + locator)) {
      return std::string("压缩包不完整（ZIP64 结束记录不在文件之内）");
    }
    // A record further back than the tail (behind an extensible data
    // sector of many KiB, which no writer uses) cannot be read in this one
    // pass; it lies inside the file, and the locator is taken at its word.
    if (record < tailStart) return std::nullopt;
    const auto at = static_cast<std::size_t>(record - tailStart);
    if (tail.compare(at, 4, kZip64Record) != 0) return std::string("压缩包不完整（ZIP64 结束记录已损坏）");
    directorySize = littleEndian(tail, at + 40, 8);
    directoryOffset = littleEndian(tail, at + 48, 8);
    directoryEnd = record;
  }
  if (!endsBy(directoryOffset, directorySize, directoryEnd)) {
    return std::string("压缩包不完整（中央目录不在文件之内）");
  }
  return std::nullopt;
}

ArchiveEnds::ArchiveEnds(std::uint64_t size)
    : size_(size), tailStart_(size > kArchiveTailBytes ? size - kArchiveTailBytes : 0) {}

void ArchiveEnds::take(std::string_view bytes, std::uint64_t offset) {
  if (offset >= size_) return;
  if (bytes.size() > size_ - offset) bytes = bytes.substr(0, static_cast<std::size_t>(size_ - offset));
  if (offset < kLocalHeader.size()) {
    head_ += bytes.substr(0, static_cast<std::size_t>(kLocalHeader.size() - offset));
  }
  const std::uint64_t stop = offset + bytes.size();
  if (stop > tailStart_) {
    const std::uint64_t from = std::max(offset, tailStart_);
    tail_ += bytes.substr(static_cast<std::size_t>(from - offset));
  }
}

std::optional<std::string> ArchiveEnds::problem() const {
  if (head_ != kLocalHeader) return std::nullopt;
  return archiveProblem(tail_, size_);
}

}  // namespace quorvel::server
