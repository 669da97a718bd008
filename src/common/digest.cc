// digest.cc
//
// Digest texts, and a whole file's digest through the chunked reader.
#include "common/digest.h"

#include "common/file.h"
#include "common/parallel_digest.h"
#include "common/sha256.h"

namespace quorvel {

std::string digestText(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  return text;
}

std::string digestOfBytes(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return digestText(sha.finish());
}

bool isDigestText(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<std::string> digestFile(const std::string& path, const DigestTask* task) {
  auto file = openForReading(path);
  if (!file) return file.error();
  Sha256 sha;
  // Read in order, not by offset: the file may be a pipe.
  auto read = readInChunks([&](char* buffer, std::size_t size, std::uint64_t) { return readSome(*file, buffer, size); },
                           [&](std::string_view chunk, std::uint64_t) -> Result<bool> {
                             sha.update(chunk);
                             if (task != nullptr && !task->proceed(chunk.size())) {
                               return fail("digest " + path + ": stopped, an earlier file failed");
                             }
                             return true;
                           });
  if (!read) return read.error();
  return digestText(sha.finish());
}

}  // namespace quorvel
