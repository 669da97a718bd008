// digest.h
//
// Digest text of whole files, read in fixed-size chunks so that memory use
// does not depend on the file's size.
#pragma once

#include <string>

#include "common/result.h"

namespace quorvel {

// The size of the chunks files are read and digested in.
inline constexpr std::size_t kDigestChunkSize = 1 << 20;

// The digest text of the file's complete contents, or the failure to open or
// read it (a directory fails on reading).
Result<std::string> digestFile(const std::string& path);

}  // namespace quorvel
