// platform.h
//
// The folder calls the publisher needs beyond the common file seam: listing
// a folder with each entry's size and modification time, opening a regular
// file without following links, and hard links for an export. One backend
// file per platform implements it. Every routine may be called from several
// threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/result.h"

namespace quorvel::server {

// What a scan compares to notice that a file changed.
struct FileStamp {
  bool IsRegular = false;      // a regular file itself, not a link to one
  std::uint64_t Size = 0;
  std::int64_t ModifiedNs = 0;  // modification time, nanoseconds since the epoch
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  bool operator==(const FileStamp&) const = default;
};

// Same file, same size, same modification time.
bool sameStamp(const FileStamp& a, const FileStamp& b);

struct FolderEntry {
  std::string Name;
  FileStamp Stamp;  // of the entry itself: links are not followed
};

// The entries directly inside `dir` ("." and ".." left out) in ascending byte
// order of their names. An entry that disappears while the folder is read is
// left out; a folder that cannot be opened or read is a failure.
Result<std::vector<FolderEntry>> listFolder(const std::string& dir);

// The stamp of `path` itself; a link is not followed.
Result<FileStamp> stampOfPath(const std::string& path);

// Opens `path` for reading when it names a regular file: a link (even to a
// regular file), a directory, a device or a named pipe is refused, and opening
// never waits for a pipe's writer. The stamp is that of the opened file.
struct OpenedFile {
  File Handle;
  FileStamp Stamp;
};
Result<OpenedFile> openRegularFile(const std::string& path);

Result<FileStamp> stampOfFile(const File& file);

// The size of a file open under `handle` (a File's native handle) now; 0
// when it cannot be told.
std::uint64_t openFileSize(std::intptr_t handle);

// Gives the very file open under `file` the new name `to` (a hard link), so
// that what `to` names is what was opened even if its path was replaced
// meanwhile. False, with nothing made, where that cannot be done: `to` on
// another file system, one without hard links, or no way to name an open
// file. A name `to` already taken is a failure.
Result<bool> linkOpenedFile(const File& file, const std::string& to);

}  // namespace quorvel::server
