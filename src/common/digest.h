// digest.h
//
// Digest text of whole files, read in fixed-size chunks (chunked_read.h) so
// that memory use does not depend on the file's size. Safe to call from
// several threads at once: each call has its own hash state, each thread its
// own buffer.
#pragma once

#include <string>

#include "common/chunked_read.h"
#include "common/result.h"

namespace quorvel {

class DigestTask;

// The size of the chunks files are read and digested in.
inline constexpr std::size_t kDigestChunkSize = kReadChunkSize;

// The digest text of the file's complete contents, or the failure to open or
// read it (a directory fails on reading). With a `task` (from
// digestInParallel), each chunk counts towards its progress, and the digest
// stops with a failure once its result is no longer wanted.
Result<std::string> digestFile(const std::string& path, const DigestTask* task = nullptr);

}  // namespace quorvel
