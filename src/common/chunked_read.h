// chunked_read.h
//
// Reading a file from its start to its end in fixed-size chunks, into a
// buffer that each thread keeps and reuses, so that memory does not follow
// the file's size and digesting file after file allocates nothing. The
// reading itself is the caller's (a file of the file seam, or of another
// seam), so that every chunked reader shares one loop and one buffer. Safe
// from several threads at once: each call has its own reads, each thread
// its own buffer; a call must not start another on the same thread from
// inside its functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "common/result.h"

namespace quorvel {

// The size of the chunks files are read in.
inline constexpr std::size_t kReadChunkSize = 1 << 20;

// Reads up to `size` bytes into `buffer`, those after the `offset` bytes read
// so far; 0 means end of file.
using ChunkReader = std::function<Result<std::size_t>(char* buffer, std::size_t size, std::uint64_t offset)>;

// Takes the chunk that starts `offset` bytes into the file: true to read on,
// false to stop after it, or a failure to stop with.
using ChunkTaker = std::function<Result<bool>(std::string_view chunk, std::uint64_t offset)>;

// Reads chunk after chunk until `read` tells the end or `take` stops, and
// returns how many bytes were read; the first failure of either is returned
// instead.
Result<std::uint64_t> readInChunks(const ChunkReader& read, const ChunkTaker& take);

}  // namespace quorvel
