// folders.h
//
// Every file and folder operation of the catalog, the list keeper, export
// and the server's file answers, behind one abstract interface, so that a
// test can stand a folder system of its own in for the disk (with a clock of
// its own, common/clock.h), or wrap the real one to make a call fail where it
// wants (FoldersWrapper). systemFolders() is the real one, one backend file
// per platform. A file opened through a Folders is read, written and closed
// through that same Folders; only a system file hands out its descriptor, for
// the server to send it with sendfile. A folder opened through a Folders (a
// Dir, never reached through a link at its own name) is where the calls
// ending in "At" work, by one plain name inside it, so that whoever may
// write into a folder cannot send them elsewhere by swapping a name for a
// link. Every member may be called from several threads at once; one
// OpenFile or Dir is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/file.h"
#include "common/result.h"
#include "server/folder_watch.h"

namespace quorvel::server {

// What a listing compares to notice that a file changed.
struct FileStamp {
  bool IsRegular = false;  // a regular file itself, not a link to one
  std::uint64_t Size = 0;
  std::int64_t ModifiedNs = 0;  // modification time, nanoseconds since the epoch
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  // Status-change time, nanoseconds since the epoch: set by the system to
  // its clock on every write, rename, link, unlink, mode or time change,
  // and never by hand.
  std::int64_t ChangedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// Same file, same size, same modification time. The status-change time is
// left out: a rename, a hard link or a mode change moves it without touching
// the bytes, and files are renamed into the retired folder and linked by
// export on purpose, so a running publisher keeps their digests.
inline bool sameStamp(const FileStamp& a, const FileStamp& b) {
  return a.IsRegular == b.IsRegular && a.Size == b.Size && a.ModifiedNs == b.ModifiedNs && a.Device == b.Device &&
         a.Inode == b.Inode;
}

// The same stamp and the same status-change time: what a digest kept across
// a restart is trusted by, when nobody watched the file meanwhile. A write
// in place that keeps the size and sets the modification time back still
// moves the status-change time.
inline bool sameIdentity(const FileStamp& a, const FileStamp& b) {
  return sameStamp(a, b) && a.ChangedNs == b.ChangedNs;
}

struct FolderEntry {
  std::string Name;
  FileStamp Stamp;  // of the entry itself: links are not followed
};

// A file open through a Folders, which alone knows what stands behind it.
// Closed when destroyed; Folders::close also tells a failure that only
// shows at closing.
class OpenFile {
 public:
  explicit OpenFile(std::string path) : path_(std::move(path)) {}
  virtual ~OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  const std::string& path() const { return path_; }

  // The system's own file behind it, whose descriptor may be handed on;
  // nullptr for a file that has none (one of a test's folder system).
  virtual File* systemFile() { return nullptr; }

 private:
  std::string path_;
};

// A folder open through a Folders, which alone knows what stands behind it:
// what is done relative to it happens inside that very folder, whatever its
// path names by then (another folder, a link, nothing). Closed when destroyed.
class Dir {
 public:
  explicit Dir(std::string path) : path_(std::move(path)) {}
  virtual ~Dir() = default;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  // The path it was opened by, for messages.
  const std::string& path() const { return path_; }
  // The path of `name` inside it, for messages.
  std::string pathOf(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A regular file as Folders::openRegular opened it, with its stamp then.
struct OpenedFile {
  std::unique_ptr<OpenFile> Handle;
  FileStamp Stamp;
};

class Folders {
 public:
  virtual ~Folders() = default;

  // The entries directly inside `dir` ("." and ".." left out) in ascending
  // byte order of their names. An entry that disappears while the folder is
  // read is left out; a folder that cannot be opened or read is a failure.
  virtual Result<std::vector<FolderEntry>> list(const std::string& dir) = 0;

  // The stamp of `path` itself; a link is not followed.
  virtual Result<FileStamp> stampOfPath(const std::string& path) = 0;

  // Opens `path` for reading when it names a regular file: a link (even to
  // a regular file), a directory, a device or a named pipe is refused, and
  // opening never waits for a pipe's writer. The stamp is that of the
  // opened file.
  virtual Result<OpenedFile> openRegular(const std::string& path) = 0;

  // The stamp of an open file now.
  virtual Result<FileStamp> stampOf(OpenFile& file) = 0;

  // Reads up to `size` bytes starting at `offset`; 0 means end of file.
  virtual Result<std::size_t> readAt(OpenFile& file, char* buffer, std::size_t size, std::uint64_t offset) = 0;

  // The size now of a system file whose descriptor `native` was handed on
  // (OpenFile::systemFile, then File::release); 0 when it cannot be told.
  virtual std::uint64_t openFileSize(std::intptr_t native) = 0;

  // Creates the folder `path` (not its parents); one already there is fine.
  virtual Status makeFolder(const std::string& path) = 0;

  // Gives the very file open as `file` the new name `to` (a hard link), so
  // that what `to` names is what was opened even if its path was replaced
  // meanwhile. False, with nothing made, where that cannot be done: `to` on
  // another file system, one without hard links, or no way to name an open
  // file. A name `to` already taken is a failure.
  virtual Result<bool> linkOpened(OpenFile& file, const std::string& to) = 0;

  // A new file for writing, held while it is open (createHeldFile of
  // common/file.h); `mode` as there.
  virtual Result<std::unique_ptr<OpenFile>> createHeld(const std::string& path, unsigned mode) = 0;

  virtual Status write(OpenFile& file, std::string_view bytes) = 0;

  // Writes what `file` holds through to the disk, so that a name given to it
  // afterwards never names a file cut short by a crash.
  virtual Status sync(OpenFile& file) = 0;

  // Closes `file` and reports a failure that only shows at closing.
  virtual Status close(OpenFile& file) = 0;

  // As removeIfAbandoned, removePath and renameOver of common/file.h.
  virtual Result<bool> removeIfAbandoned(const std::string& path) = 0;
  virtual Status remove(const std::string& path) = 0;
  virtual Status renameOver(const std::string& from, const std::string& to) = 0;

  // A watch of `folders` (folder_watch.h).
  virtual std::unique_ptr<FolderWatch> watch(std::vector<std::string> folders) = 0;

  // --- Within a folder opened without following a link at its own name.
  // `name` is one plain name (no "/"); a link at `name` is never followed,
  // and the path in a failure is dir.pathOf(name).

  // Opens the folder `path` (links before its last name are followed, as
  // the administrator named it). Nothing, with nothing opened, when a name
  // stands there that is not a folder itself (a link, even to a folder, or
  // a file); a missing folder or one that cannot be opened is a failure.
  virtual Result<std::unique_ptr<Dir>> openDir(const std::string& path) = 0;
  // As openDir, for the folder `name` inside `dir`.
  virtual Result<std::unique_ptr<Dir>> openDirAt(Dir& dir, const std::string& name) = 0;

  // As list, stampOfPath, openRegular, makeFolder, linkOpened and createHeld.
  virtual Result<std::vector<FolderEntry>> listAt(Dir& dir) = 0;
  virtual Result<FileStamp> stampAt(Dir& dir, const std::string& name) = 0;
  virtual Result<OpenedFile> openRegularAt(Dir& dir, const std::string& name) = 0;
  virtual Status makeFolderAt(Dir& dir, const std::string& name) = 0;
  virtual Result<bool> linkOpenedAt(OpenFile& file, Dir& dir, const std::string& name) = 0;
  virtual Result<std::unique_ptr<OpenFile>> createHeldAt(Dir& dir, const std::string& name, unsigned mode) = 0;

  // As removeIfAbandoned: false for a held file, a name gone, or anything
  // but a regular file (a link is left alone).
  virtual Result<bool> removeIfAbandonedAt(Dir& dir, const std::string& name) = 0;
  // Removes the name of anything but a folder (a link itself, not what it
  // names); a folder is a failure.
  virtual Status removeAt(Dir& dir, const std::string& name) = 0;
  // Removes an empty folder; anything else there (a link to one included)
  // is a failure.
  virtual Status removeFolderAt(Dir& dir, const std::string& name) = 0;
  // Gives what `fromName` names in `from` the name `toName` in `to`, in one
  // step, replacing what that named (a link is replaced, not followed).
  virtual Status renameAt(Dir& from, const std::string& fromName, Dir& to, const std::string& toName) = 0;
};

// The disk, through the system's own calls.
Folders& systemFolders();

// Hands every call on to another Folders: derive from it and change only the
// calls to be changed (one that fails half-way, a watch of one's own).
class FoldersWrapper : public Folders {
 public:
  explicit FoldersWrapper(Folders& target) : target_(target) {}

  Folders& target() { return target_; }

  Result<std::vector<FolderEntry>> list(const std::string& dir) override { return target_.list(dir); }
  Result<FileStamp> stampOfPath(const std::string& path) override { return target_.stampOfPath(path); }
  Result<OpenedFile> openRegular(const std::string& path) override { return target_.openRegular(path); }
  Result<FileStamp> stampOf(OpenFile& file) override { return target_.stampOf(file); }
  Result<std::size_t> readAt(OpenFile& file, char* buffer, std::size_t size, std::uint64_t offset) override {
    return target_.readAt(file, buffer, size, offset);
  }
  std::uint64_t openFileSize(std::intptr_t native) override { return target_.openFileSize(native); }
  Status makeFolder(const std::string& path) override { return target_.makeFolder(path); }
  Result<bool> linkOpened(OpenFile& file, const std::string& to) override { return target_.linkOpened(file, to); }
  Result<std::unique_ptr<OpenFile>> createHeld(const std::string& path, unsigned mode) override {
    return target_.createHeld(path, mode);
  }
  Status write(OpenFile& file, std::string_view bytes) override { return target_.write(file, bytes); }
  Status sync(OpenFile& file) override { return target_.sync(file); }
  Status close(OpenFile& file) override { return target_.close(file); }
  Result<bool> removeIfAbandoned(const std::string& path) override { return target_.removeIfAbandoned(path); }
  Status remove(const std::string& path) override { return target_.remove(path); }
  Status renameOver(const std::string& from, const std::string& to) override { return target_.renameOver(from, to); }
  std::unique_ptr<FolderWatch> watch(std::vector<std::string> folders) override {
    return target_.watch(std::move(folders));
  }
  Result<std::unique_ptr<Dir>> openDir(const std::string& path) override { return target_.openDir(path); }
  Result<std::unique_ptr<Dir>> openDirAt(Dir& dir, const std::string& name) override {
    return target_.openDirAt(dir, name);
  }
  Result<std::vector<FolderEntry>> listAt(Dir& dir) override { return target_.listAt(dir); }
  Result<FileStamp> stampAt(Dir& dir, const std::string& name) override { return target_.stampAt(dir, name); }
  Result<OpenedFile> openRegularAt(Dir& dir, const std::string& name) override {
    return target_.openRegularAt(dir, name);
  }
  Status makeFolderAt(Dir& dir, const std::string& name) override { return target_.makeFolderAt(dir, name); }
  Result<bool> linkOpenedAt(OpenFile& file, Dir& dir, const std::string& name) override {
    return target_.linkOpenedAt(file, dir, name);
  }
  Result<std::unique_ptr<OpenFile>> createHeldAt(Dir& dir, const std::string& name, unsigned mode) override {
    return target_.createHeldAt(dir, name, mode);
  }
  Result<bool> removeIfAbandonedAt(Dir& dir, const std::string& name) override {
    return target_.removeIfAbandonedAt(dir, name);
  }
  Status removeAt(Dir& dir, const std::string& name) override { return target_.removeAt(dir, name); }
  Status removeFolderAt(Dir& dir, const std::string& name) override { return target_.removeFolderAt(dir, name); }
  Status renameAt(Dir& from, const std::string& fromName, Dir& to, const std::string& toName) override {
    return target_.renameAt(from, fromName, to, toName);
  }

 private:
  Folders& target_;
};

}  // namespace quorvel::server
