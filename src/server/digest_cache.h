// digest_cache.h
//
// The digest cache: a file that keeps the digest of every file a listing
// listed across restarts, by the file's identity (device, inode, size,
// modification and status-change times in nanoseconds), so that a start
// takes the digest of each file whose identity is unchanged instead of
// reading it. A file written in place with its old size and its
// modification time set back still moves its status-change time, which
// nobody can set back, and is read again.
//
// Its text is one line naming the format and the published folder it
// belongs to, one with the time it was written, one line per digest, and a
// last line with the SHA-256 of all the lines before, so that a file cut
// short or with a byte changed anywhere is refused whole:
//
//   quorvel-server-digests/1 /srv/quorvel/published
//   written 1800000000000000000
//   DEVICE INODE SIZE MODIFIED_NS CHANGED_NS TAKEN_NS DIGEST
//   sha256 DIGEST_OF_THE_LINES_ABOVE
//
// Numbers are decimal, the folder is percent-escaped (every byte outside
// printable ASCII, a space and "%"), digests come in ascending order of
// device and inode, and each text has one spelling, so that reading and
// writing round-trip byte for byte.
//
// A start trusts an entry only when both of its times lie more than
// kCoarseClockNs before the digest began (a write in the same clock tick
// after the digest could have left them unchanged), and none when the clock
// reads earlier than the file was written or than one of its digests began
// (the clock went back, and a later write may have left an old time).
//
// The text, its reading and the trust rule are pure. DigestCache reads and
// writes the file through a Folders and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log_sink.h"
#include "common/result.h"
#include "server/catalog.h"
#include "server/folders.h"

namespace quorvel::server {

// What the first line begins with; the format's version follows.
inline constexpr char kDigestCacheFormat[] = "quorvel-server-digests/";
inline constexpr int kDigestCacheVersion = 1;

// A file larger than this is no cache of ours (a million files take about
// 150 MB), and is not read.
inline constexpr std::uint64_t kDigestCacheMaxBytes = std::uint64_t{1} << 30;

struct DigestCacheFile {
  std::string Folder;                 // the published folder it belongs to
  std::int64_t WrittenNs = 0;         // when it was written, by the wall clock
  std::vector<CachedDigest> Digests;  // in ascending order of device and inode, each once
  bool operator==(const DigestCacheFile&) const = default;
};

// The file's text. Digests must be in order, each identity once.
std::string digestCacheText(const DigestCacheFile& file);

// Reads a file's text; a failure (in words for the log) for a text that is
// empty, of another format or version, cut short, whose checksum does not
// match, or that is not in the one spelling digestCacheText writes.
Result<DigestCacheFile> parseDigestCache(std::string_view text);

struct TrustedDigests {
  std::vector<CachedDigest> Digests;  // those a start may use
  std::size_t Racy = 0;               // left out: a time within kCoarseClockNs of its digest, or after it
  bool ClockWentBack = false;         // every one left out
};

// Which digests of `file` a start at `nowNs` (by the wall clock) may use.
TrustedDigests trustedDigests(const DigestCacheFile& file, std::int64_t nowNs);

class DigestCache {
 public:
  // `path`: the cache's file. `folder`: the published folder as the
  // command line names it, which the file must name. `log` receives what
  // became of the file.
  DigestCache(std::string path, std::string folder, LogSink log, Folders& folders = systemFolders());

  // Reads the file and returns the digests a start at `nowNs` may use. A
  // missing file, one that cannot be read, and one that is cut short,
  // damaged, of another format or of another folder give none, each with a
  // line in the log; no entry of such a file is used, and the next save()
  // writes it anew.
  std::vector<CachedDigest> load(std::int64_t nowNs);

  // Makes `digests` the file's contents, written at `nowNs`: written to a
  // held file beside it, synced, then renamed over it, so that a crash
  // leaves the old file or the new one, whole. Nothing is written when the
  // file holds these digests already. A failure is logged when it follows
  // a success (or comes first), and a success when it follows a failure;
  // the caller goes on either way. Returns whether the file holds them now.
  bool save(const std::vector<CachedDigest>& digests, std::int64_t nowNs);

  const std::string& path() const { return path_; }

 private:
  void note(const std::string& line);

  std::string path_;
  std::string folder_;
  LogSink log_;
  Folders& folders_;
  std::optional<std::vector<CachedDigest>> held_;  // what the file holds, when known and whole
  bool failing_ = false;                           // the last save failed
};

}  // namespace quorvel::server
