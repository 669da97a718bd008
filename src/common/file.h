// file.h
//
// The few file operations the program needs, behind one seam: paths are UTF-8
// text, and every failure reads like "open mods/a.jar: No such file or
// directory" (the operation, the path, the platform's own words). One backend
// file per platform implements this header. Handles are not shared between
// threads; distinct handles may be used from different threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvel {

// An open file; closed when it goes out of scope. Move-only.
class File {
 public:
  File() = default;
  explicit File(std::intptr_t native, std::string path) : native_(native), path_(std::move(path)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool isOpen() const { return native_ != kClosed; }
  std::intptr_t native() const { return native_; }
  const std::string& path() const { return path_; }
  // Gives up ownership of the native handle without closing it.
  std::intptr_t release() {
    auto n = native_;
    native_ = kClosed;
    return n;
  }

  static constexpr std::intptr_t kClosed = -1;

 private:
  std::intptr_t native_ = kClosed;
  std::string path_;
};

enum class Existence { Exists, Missing };

// Looks through links: Exists when the path leads to something, Missing only
// when the platform says there is no such entry (a dangling link included);
// any other outcome (a loop of links, denied access) is a failure.
Result<Existence> pathExists(const std::string& path);

// What a path names, looked at without following a symbolic link (nor, on
// Windows, a junction): only a real directory is a Directory; a link to one
// is Other. On Windows the other reparse points (OneDrive's cloud folders,
// deduplicated files) are what they show.
enum class EntryKind { Directory, Other };

Result<EntryKind> entryKind(const std::string& path);

struct DirectoryEntry {
  std::string Name;
  EntryKind Kind = EntryKind::Other;
};

// The entries of the directory `path`, without "." and "..", in no
// particular order.
Result<std::vector<DirectoryEntry>> listDirectory(const std::string& path);

Result<File> openForReading(const std::string& path);

// Creates a new file that must not exist yet, for writing, and holds it for
// as long as it is open: removeIfAbandoned, from this process or any other,
// leaves a held file alone, and the hold ends when the process does, however
// it ends. `mode` is masked by the umask where the platform has one.
Result<File> createHeldFile(const std::string& path, unsigned mode);

// Opens the regular file at `path` for writing from its start, emptied, or
// creates it, and holds it for as long as it is open (as createHeldFile
// does); others may read it meanwhile. Fails when another process holds it,
// and when `path` is a link or anything but a regular file (a directory).
Result<File> openEmptiedHeldFile(const std::string& path, unsigned mode);

// Removes the regular file at `path` unless a process holds it (see
// createHeldFile). True when it was removed; false when it is held, gone
// already, or not a regular file (a link is neither followed nor removed).
Result<bool> removeIfAbandoned(const std::string& path);

// Reads up to `size` bytes; 0 means end of file.
Result<std::size_t> readSome(File& file, char* buffer, std::size_t size);

// Reads up to `size` bytes starting at `offset`; 0 means end of file. Meant
// for files read by offset only: where readSome would go on afterwards
// differs between platforms.
Result<std::size_t> readAt(File& file, char* buffer, std::size_t size, std::uint64_t offset);

Status writeAll(File& file, std::string_view bytes);

// Writes what a file opened for writing holds through to the disk, so that
// a name given to it afterwards never names a file cut short by a crash.
Status syncFile(File& file);

// Closes the file and reports a failure the platform only tells at close.
Status closeFile(File& file);

// Reads a whole (small) file into memory; the same on every platform, on
// top of openForReading and readSome.
Result<std::string> readWholeFile(const std::string& path);

// Creates or truncates `path` and writes `bytes` into it. A link at `path`
// is not written through: that fails.
Status writeWholeFile(const std::string& path, std::string_view bytes, unsigned mode);

// Creates the directory `path` (not its parents). One already there is
// fine; anything else at `path`, a link to a directory included, is a failure.
Status makeDirectory(const std::string& path);

// Removes a file, or an empty directory of that name. Where another program
// may hold the file open and so block its removal for a while (Windows), it
// is retried with the pauses of common/in_use_retry.h (about two seconds),
// and the failure then says the file is in use by another program.
Status removePath(const std::string& path);

// Replaces `to` with `from` in one step (a link at `to` is replaced, not
// followed). Where another program may hold `to` open and so block the
// replacement for a while (Windows), it is retried as removePath is, and
// the failure then says the file is in use by another program. `from` may
// be open, held or not: it stays open, and held when it was.
Status renameOver(const std::string& from, const std::string& to);

}  // namespace quorvel
