// platform.h
//
// The few operating-system calls the publisher needs beyond the common file
// seam: listing a folder with each entry's size and modification time,
// opening a regular file without following links, reading at an offset, and
// waiting for the stop signals. One backend file per platform implements it.
// Every routine may be called from several threads at once.
#pragma once

#include <cstddef>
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

// Reads up to `size` bytes starting at `offset`; 0 means end of file.
Result<std::size_t> readAt(File& file, char* buffer, std::size_t size, std::uint64_t offset);

// Socket options for the listening socket: a restarted server may take its
// port back at once, but a second server can never share it.
void setListenSocketOptions(std::intptr_t socket);

// Lets many connections wait to be accepted on a socket that listens
// already; the library's own backlog of five drops connections when ten
// arrive at once, and each dropped one waits a second to try again.
void widenListenBacklog(std::intptr_t socket);

// Nanoseconds since the epoch, by the clock that stamps modification times.
std::int64_t wallClockNs();

// The local date and time as "2024-05-01 12:00:00".
std::string localTimeText();

// Blocks SIGINT and SIGTERM (or the platform's equivalents) in the calling
// thread and in every thread it starts afterwards, and stops a write to a
// closed connection from ending the process. Call before starting threads.
void prepareStopSignals();

// Returns once a stop signal arrives.
void waitForStopSignal();

}  // namespace quorvel::server
