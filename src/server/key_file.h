// key_file.h
//
// What reading and writing the signing key's file needs of the system
// beyond the common file seam: opening it wherever a link leads without
// waiting for a pipe's writer, the kind and permission bits that decide
// whether it is fit to hold a private key, and a new file that only its
// owner may read. One backend file per platform. Every routine may be
// called from any thread.
#pragma once

#include <string>

#include "common/file.h"
#include "common/result.h"

namespace quorvel::server {

// Opens `path` for reading, following a link to it, and never waits for a
// pipe's writer.
Result<File> openFollowingLinks(const std::string& path);

struct FileMode {
  bool IsRegular = false;
  unsigned Permissions = 0;  // the permission bits, such as 0600
};

// The kind and permission bits of an open file.
Result<FileMode> fileModeOf(const File& file);

// Creates a new file for writing that only its owner may read and write
// (0600, whatever the umask). Fails when anything, a link included, is at
// `path` already.
Result<File> createOwnerOnlyFile(const std::string& path);

}  // namespace quorvel::server
