// file_posix.cc
//
// The file seam on POSIX systems: plain file descriptors and errno texts. A
// held file carries an exclusive flock(2) lock, which the kernel drops when
// the process ends, killed or not.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/file.h"
#include "common/posix_error.h"

namespace quorvel {

Error posixError(std::string_view op, const std::string& path, int err) {
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += std::strerror(err);
  return Error{std::move(message)};
}

namespace {

int fd(const File& file) { return static_cast<int>(file.native()); }

bool lock(int f, int operation) {
  for (;;) {
    if (::flock(f, operation) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

File::File(File&& other) noexcept : native_(other.native_), path_(std::move(other.path_)) { other.native_ = kClosed; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (isOpen()) ::close(fd(*this));
    native_ = other.native_;
    path_ = std::move(other.path_);
    other.native_ = kClosed;
  }
  return *this;
}

File::~File() {
  if (isOpen()) ::close(fd(*this));
}

Result<Existence> pathExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return Existence::Exists;
  if (errno == ENOENT) return Existence::Missing;
  return posixError("stat", path, errno);
}

namespace {

EntryKind kindOf(const struct stat& st) { return S_ISDIR(st.st_mode) ? EntryKind::Directory : EntryKind::Other; }

}  // namespace

Result<EntryKind> entryKind(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return posixError("lstat", path, errno);
  return kindOf(st);
}

Result<std::vector<DirectoryEntry>> listDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return posixError("open", path, errno);
  struct Closer {
    DIR* dir;
    ~Closer() { ::closedir(dir); }
  } closer{dir};
  std::vector<DirectoryEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) return posixError("readdir", path, errno);
      return entries;
    }
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    // The listing itself tells the kind on most file systems (a link is
    // DT_LNK, never DT_DIR); only DT_UNKNOWN needs a look of its own.
    EntryKind kind = d->d_type == DT_DIR ? EntryKind::Directory : EntryKind::Other;
    if (d->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Below "." a path is shown without its leading "./".
        return posixError("lstat", path == "." ? name : path + "/" + name, errno);
      }
      kind = kindOf(st);
    }
    entries.push_back({std::move(name), kind});
  }
}

Result<File> openForReading(const std::string& path) {
  int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) return posixError("open", path, errno);
  return File(f, path);
}

Result<File> createHeldFile(const std::string& path, unsigned mode) {
  // Making the file and locking it are two steps, and another run's sweep
  // may take the new file for a leftover in between and remove it. Once the
  // lock is ours such a file has no name any more: make it again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (f < 0) return posixError("open", path, errno);
    File file(f, path);
    if (!lock(f, LOCK_EX)) return posixError("flock", path, errno);
    struct stat st {};
    if (::fstat(f, &st) != 0) return posixError("fstat", path, errno);
    if (st.st_nlink > 0) return file;
  }
  return fail("open " + path + ": removed by another run each time it was made");
}

Result<File> openEmptiedHeldFile(const std::string& path, unsigned mode) {
  // Never through a link, and never waiting for a reader on a FIFO.
  int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
  if (f < 0) return posixError("open", path, errno);
  File file(f, path);
  struct stat st {};
  if (::fstat(f, &st) != 0) return posixError("fstat", path, errno);
  if (!S_ISREG(st.st_mode)) return fail("open " + path + ": not a regular file");
  // Emptied only once it is ours: another process's file stays whole.
  if (!lock(f, LOCK_EX | LOCK_NB)) {
    if (errno == EWOULDBLOCK) return fail("open " + path + ": held by another process");
    return posixError("flock", path, errno);
  }
  if (::ftruncate(f, 0) != 0) return posixError("truncate", path, errno);
  return file;
}

Result<bool> removeIfAbandoned(const std::string& path) {
  // Not following a link, and not waiting on a FIFO.
  int f = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (f < 0) {
    if (errno == ENOENT || errno == ELOOP) return false;
    return posixError("open", path, errno);
  }
  File file(f, path);
  struct stat opened {};
  if (::fstat(f, &opened) != 0) return posixError("fstat", path, errno);
  if (!S_ISREG(opened.st_mode)) return false;
  if (!lock(f, LOCK_EX | LOCK_NB)) {
    if (errno == EWOULDBLOCK) return false;  // held by a run still going
    return posixError("flock", path, errno);
  }
  // The name may have moved on since it was opened: its run renamed the
  // file into place and ended. Only the file that is locked goes.
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return false;
    return posixError("lstat", path, errno);
  }
  if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) return false;
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return false;
    return posixError("remove", path, errno);
  }
  return true;
}

Result<std::size_t> readSome(File& file, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd(file), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return posixError("read", file.path(), errno);
  }
}

Result<std::size_t> readAt(File& file, char* buffer, std::size_t size, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd(file), buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return posixError("read", file.path(), errno);
  }
}

Status writeAll(File& file, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd(file), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return posixError("write", file.path(), errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok{};
}

Status syncFile(File& file) {
  if (::fsync(fd(file)) != 0) return posixError("fsync", file.path(), errno);
  return Ok{};
}

Status closeFile(File& file) {
  if (!file.isOpen()) return Ok{};
  // The descriptor is gone whatever close says, so never close it twice.
  int rc = ::close(static_cast<int>(file.release()));
  if (rc != 0 && errno != EINTR) return posixError("close", file.path(), errno);
  return Ok{};
}

Status writeWholeFile(const std::string& path, std::string_view bytes, unsigned mode) {
  int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (f < 0) return posixError("open", path, errno);
  File file(f, path);
  if (auto s = writeAll(file, bytes); !s) return s;
  return closeFile(file);
}

Status makeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return Ok{};
  int err = errno;
  struct stat st {};
  if (err == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok{};
  return posixError("mkdir", path, err);
}

Status removePath(const std::string& path) {
  if (std::remove(path.c_str()) != 0) return posixError("remove", path, errno);
  return Ok{};
}

Status renameOver(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return posixError("rename", from + " " + to, errno);
  return Ok{};
}

}  // namespace quorvel
