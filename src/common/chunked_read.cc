// chunked_read.cc
//
// The one chunked reading loop and its buffer of one chunk per thread, made
// the first time a thread reads and kept until the thread ends.
#include "common/chunked_read.h"

#include <memory>

namespace quorvel {

Result<std::uint64_t> readInChunks(const ChunkReader& read, const ChunkTaker& take) {
  thread_local std::unique_ptr<char[]> buffer(new char[kReadChunkSize]);
  std::uint64_t offset = 0;
  for (;;) {
    auto n = read(buffer.get(), kReadChunkSize, offset);
    if (!n) return n.error();
    if (*n == 0) return offset;
    auto more = take(std::string_view(buffer.get(), *n), offset);
    if (!more) return more.error();
    offset += *n;
    if (!*more) return offset;
  }
}

}  // namespace quorvel
