// platform.h
//
// The operating-system calls the publisher needs beyond the common file seam:
// listing a folder with each entry's size and modification time, opening a
// regular file without following links, hard links for an export, noticing
// changes in folders, the listening socket, the log file, the process's own
// figures, the service manager's notify socket, the signing key's file, and
// waiting for the signals that stop the server or have it reopen its log.
// One backend file per platform implements it. Every routine may be called
// from several threads at once; a FolderWatch is used by one thread, except
// for wake().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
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

// Tells when something may have changed inside a few folders. A folder that
// cannot be watched (missing, or on a file system that reports nothing) is
// simply not watched; the caller lists the folders now and then regardless.
class FolderWatch {
 public:
  enum class Wake { Changed, Woken, TimedOut };
  virtual ~FolderWatch() = default;
  // Waits until an entry of a watched folder changes, wake() is called, or
  // `timeoutMs` passes. Folders whose watch was lost (removed, replaced)
  // are watched again by path first.
  virtual Wake wait(int timeoutMs) = 0;
  // Ends the wait in progress, or the next one, at once. Safe from any thread.
  virtual void wake() = 0;
};
std::unique_ptr<FolderWatch> watchFolders(std::vector<std::string> folders);

// A TCP socket listening on `host` (an address or a name) and `port` (0: any
// free port), with room for many connections waiting to be accepted. A
// restarted server takes its port back at once; a second server can never
// share it.
struct ListenSocket {
  std::intptr_t Socket = -1;
  int Port = 0;  // the port it listens on
};
Result<ListenSocket> openListenSocket(const std::string& host, int port);
void closeSocket(std::intptr_t socket);

// Ends a connection from outside its owner's thread: its pending and later
// reads and writes fail at once, and the owner closes the socket as usual.
void shutdownSocket(std::intptr_t socket);

// A socket address as "127.0.0.1:5000" or "[::1]:5000"; "-" when it is none
// the publisher knows.
std::string socketAddressText(const void* address);

// The host part of a socket address, as nginx's $remote_addr has it:
// "127.0.0.1" or "::1"; "-" when it is none the publisher knows.
std::string socketHostText(const void* address);

// How many files (sockets included) the process may have open at once.
std::uint64_t openFileLimit();

// A log file opened for appending, created when missing (readable by its
// owner and group, as logrotate's "create 0640" makes it); not inherited by
// child processes.
Result<std::FILE*> openLogFile(const std::string& path);

// The figures of the running process that monitoring systems read.
struct ProcessFigures {
  double CpuSeconds = 0;           // user and system time
  std::uint64_t ResidentBytes = 0;
  std::uint64_t VirtualBytes = 0;
  std::uint64_t OpenFiles = 0;     // descriptors open now
  std::uint64_t MaxOpenFiles = 0;  // the open-file limit
  double StartTimeSeconds = 0;     // since the epoch
};
Result<ProcessFigures> processFigures();

// Sends `message` (lines of NAME=VALUE) to the service manager's notify
// socket `socket`: an absolute path, or a name in the abstract namespace
// written with a leading '@'.
Status notifyServiceManager(const std::string& socket, std::string_view message);

// Blocks SIGINT, SIGTERM and SIGUSR1 (or the platform's equivalents) in the
// calling thread and in every thread it starts afterwards, and stops a write
// to a closed connection from ending the process. Call before starting
// threads.
void prepareStopSignals();

enum class ServerSignal { Stop, ReopenLog };

// Returns once a signal arrives: Stop for SIGINT and SIGTERM, ReopenLog for
// SIGUSR1.
ServerSignal waitForSignal();

// For the signing key's file. Opens `path` for reading, following a link to
// it, and never waits for a pipe's writer.
Result<File> openFollowingLinks(const std::string& path);

// The permission bits of an open file, such as 0600.
Result<unsigned> permissionsOf(const File& file);

// Creates a new file for writing that only its owner may read and write
// (0600, whatever the umask). Fails when anything, a link included, is at
// `path` already.
Result<File> createOwnerOnlyFile(const std::string& path);

}  // namespace quorvel::server
