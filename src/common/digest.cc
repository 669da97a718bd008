#include "common/digest.h"

#include <memory>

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
  // One buffer per thread, reused: each thread digests file after file.
  thread_local std::unique_ptr<char[]> buffer(new char[kDigestChunkSize]);
  Sha256 sha;
  for (;;) {
    auto n = readSome(*file, buffer.get(), kDigestChunkSize);
    if (!n) return n.error();
    if (*n == 0) break;
    sha.update(std::string_view(buffer.get(), *n));
    if (task != nullptr && !task->proceed(*n)) return fail("digest " + path + ": stopped, an earlier file failed");
  }
  return digestText(sha.finish());
}

}  // namespace quorvel
