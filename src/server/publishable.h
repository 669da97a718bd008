// publishable.h
//
// The publisher's rules for what may go into a list, apart from how the
// folders are read: names a player can store that are no temporaries, and
// zip archives that are whole. Each rule gives the reason a file is left out
// in words for the administrator's log. Everything that lists files for
// players (the running server, an export) applies these same rules. Pure
// functions and plain objects, safe from any thread (an ArchiveEnds is used
// by one thread at a time).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::server {

// Why a file of this name is not listed, or nothing when the name may be.
// Left out: names the client could not ask for (not UTF-8, or holding a
// backslash or colon), hidden names (starting with a dot: rsync's and
// editors' temporaries), upload, download and editor temporaries by their
// endings (.filepart .part .partial .crdownload .tmp .swp in any letter
// case, and a final ~), and names a Windows client cannot store
// (windowsNameProblem). Merely unusual names (spaces, &, +, Chinese,
// ".disabled") are listed.
std::optional<std::string> nameLeftOutReason(std::string_view name);

// The end of a zip archive that must be read to tell whether it is whole:
// the end-of-central-directory record (22 bytes) with a comment of up to
// 65535 bytes, and before it the ZIP64 locator (20 bytes) and record (56).
inline constexpr std::uint64_t kArchiveTailBytes = 22 + 0xFFFF + 20 + 56;

// Why a file that begins with a zip archive's local header is not a whole
// archive, given its last min(size, kArchiveTailBytes) bytes `tail`, or
// nothing when it is whole: its end-of-central-directory record ends the
// file exactly (its comment included), and the central directory it points
// to (through the ZIP64 record when a locator precedes it) lies inside the
// file before that record.
std::optional<std::string> archiveProblem(std::string_view tail, std::uint64_t size);

// Gathers the bytes archiveProblem needs while a file of `size` bytes is
// read once, in order, for its digest: its first four bytes and its tail.
class ArchiveEnds {
 public:
  explicit ArchiveEnds(std::uint64_t size);

  // `bytes` were read at `offset`; bytes past `size` are ignored.
  void take(std::string_view bytes, std::uint64_t offset);

  // Once the whole file was taken: why it is an archive that is not whole,
  // or nothing (a whole archive, or no archive at all: empty files too).
  std::optional<std::string> problem() const;

 private:
  std::uint64_t size_;
  std::uint64_t tailStart_;
  std::string head_;
  std::string tail_;
};

}  // namespace quorvel::server
