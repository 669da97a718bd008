// folders_posix.cc
//
// The system's folders on POSIX systems: a listing stamps each entry with
// fstatat beside its folder's descriptor, files are opened with O_NOFOLLOW
// and read with pread, and an opened file is linked through its entry in
// /proc/self/fd where there is one. Held files, writing, removing and
// renaming by path are the common file seam's; the watch is folder_watch.h's.
// A Dir is a descriptor opened with O_DIRECTORY | O_NOFOLLOW, and the calls
// within it are the *at calls beside it; a file held within one carries the
// same flock(2) lock as the common seam's held files. The object has no
// state of its own.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "common/file.h"
#include "common/posix_error.h"
#include "server/folders.h"

namespace quorvel::server {
namespace {

// Nanoseconds since the epoch run out in 2262; times beyond (or before
// 1678) are set by hand or broken clocks, and are clamped rather than wrapped.
std::int64_t nanoseconds(const struct timespec& time) {
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  const auto seconds = std::clamp(static_cast<std::int64_t>(time.tv_sec), -kMaxSeconds, kMaxSeconds);
  return seconds * 1000000000 + time.tv_nsec;
}

FileStamp toStamp(const struct stat& st) {
  FileStamp s;
  s.IsRegular = S_ISREG(st.st_mode);
  s.Size = static_cast<std::uint64_t>(st.st_size);
  s.ModifiedNs = nanoseconds(st.st_mtim);
  s.Device = static_cast<std::uint64_t>(st.st_dev);
  s.Inode = static_cast<std::uint64_t>(st.st_ino);
  s.ChangedNs = nanoseconds(st.st_ctim);
  return s;
}

// A file of these folders: a descriptor of the system's.
class SystemFile final : public OpenFile {
 public:
  explicit SystemFile(File file) : OpenFile(file.path()), file_(std::move(file)) {}
  File* systemFile() override { return &file_; }

 private:
  File file_;
};

// The system file behind `file`, or the failure that it has none (a file of
// another Folders handed to this one).
Result<File*> fileOf(OpenFile& file, std::string_view op) {
  File* system = file.systemFile();
  if (system == nullptr) return fail(std::string(op) + " " + file.path() + ": not a file of the system's folders");
  return system;
}

int fd(const File& file) { return static_cast<int>(file.native()); }

Result<FileStamp> stampOfFile(const File& file) {
  struct stat st {};
  if (::fstat(fd(file), &st) != 0) return posixError("fstat", file.path(), errno);
  return toStamp(st);
}

// A folder of these folders: its descriptor, opened without following a
// link at its name.
class SystemDir final : public Dir {
 public:
  SystemDir(int fd, std::string path) : Dir(std::move(path)), fd_(fd) {}
  ~SystemDir() override { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

Result<int> dirFd(Dir& dir, std::string_view op) {
  auto* system = dynamic_cast<SystemDir*>(&dir);
  if (system == nullptr) return fail(std::string(op) + " " + dir.path() + ": not a folder of the system's folders");
  return system->fd();
}

bool lock(int f, int operation) {
  for (;;) {
    if (::flock(f, operation) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// The folder `name` beside `at` (AT_FDCWD for a path), or nothing when what
// stands there is not a folder itself.
Result<std::unique_ptr<Dir>> openFolder(int at, const std::string& name, const std::string& shown) {
  int f = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (f >= 0) return std::unique_ptr<Dir>(std::make_unique<SystemDir>(f, shown));
  const int err = errno;
  // O_NOFOLLOW with O_DIRECTORY gives ENOTDIR for a link as for a file
  // (ELOOP on some systems); a name that is no folder at all is told apart
  // from a failure by a look at the name itself.
  if (err == ENOTDIR || err == ELOOP) {
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
      return std::unique_ptr<Dir>();
    }
  }
  return posixError("open", shown, err);
}

// The entries of the open folder `dfd` (which is taken and closed), as
// Folders::list gives them.
Result<std::vector<FolderEntry>> listFolder(int dfd, const std::string& dir) {
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    int err = errno;
    ::close(dfd);
    return posixError("opendir", dir, err);
  }
  std::vector<FolderEntry> entries;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      if (err == 0) break;
      ::closedir(d);
      return posixError("readdir", dir, err);
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since it was listed
      int err = errno;
      ::closedir(d);
      return posixError("lstat", dir + "/" + name, err);
    }
    entries.push_back(FolderEntry{std::move(name), toStamp(st)});
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.Name < b.Name; });
  return entries;
}

// Opens `name` beside `at` for reading when it names a regular file, as
// Folders::openRegular.
Result<OpenedFile> openRegularFile(int at, const std::string& name, const std::string& shown) {
  // O_NOFOLLOW refuses a link in the last component; O_NONBLOCK keeps a
  // named pipe from holding the thread until someone writes to it.
  int f = ::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (f < 0) return posixError("open", shown, errno);
  File file(f, shown);
  auto stamp = stampOfFile(file);
  if (!stamp) return stamp.error();
  if (!stamp->IsRegular) return fail("open " + shown + ": not a regular file");
  return OpenedFile{std::make_unique<SystemFile>(std::move(file)), *stamp};
}

// Links the open `file` as `name` beside `at`, as Folders::linkOpened.
Result<bool> linkOpenFile(OpenFile& file, int at, const std::string& name, const std::string& shown) {
  auto system = fileOf(file, "link");
  if (!system) return system.error();
  // The descriptor's entry in /proc names the open file itself; following
  // it links that file, not whatever its path names now.
  const std::string self = "/proc/self/fd/" + std::to_string(fd(**system));
  if (::linkat(AT_FDCWD, self.c_str(), at, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  const int err = errno;
  // Another file system; one without hard links (or links refused to this
  // user); a file with as many names as it can have.
  if (err == EXDEV || err == EPERM || err == EMLINK || err == EOPNOTSUPP) return false;
  if (err == ENOENT && ::access("/proc/self/fd", F_OK) != 0) return false;  // no /proc
  return posixError("link", shown, err);
}

class SystemFolders final : public Folders {
 public:
  Result<std::vector<FolderEntry>> list(const std::string& dir) override {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return posixError("open", dir, errno);
    return listFolder(dfd, dir);
  }

  Result<FileStamp> stampOfPath(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return posixError("lstat", path, errno);
    return toStamp(st);
  }

  Result<OpenedFile> openRegular(const std::string& path) override { return openRegularFile(AT_FDCWD, path, path); }

  Result<FileStamp> stampOf(OpenFile& file) override {
    auto system = fileOf(file, "fstat");
    if (!system) return system.error();
    return stampOfFile(**system);
  }

  Result<std::size_t> readAt(OpenFile& file, char* buffer, std::size_t size, std::uint64_t offset) override {
    auto system = fileOf(file, "read");
    if (!system) return system.error();
    return quorvel::readAt(**system, buffer, size, offset);
  }

  std::uint64_t openFileSize(std::intptr_t native) override {
    struct stat st {};
    if (::fstat(static_cast<int>(native), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
  }

  Status makeFolder(const std::string& path) override { return makeDirectory(path); }

  Result<bool> linkOpened(OpenFile& file, const std::string& to) override {
    return linkOpenFile(file, AT_FDCWD, to, to);
  }

  Result<std::unique_ptr<OpenFile>> createHeld(const std::string& path, unsigned mode) override {
    auto file = createHeldFile(path, mode);
    if (!file) return file.error();
    return std::unique_ptr<OpenFile>(std::make_unique<SystemFile>(std::move(*file)));
  }

  Status write(OpenFile& file, std::string_view bytes) override {
    auto system = fileOf(file, "write");
    if (!system) return system.error();
    return writeAll(**system, bytes);
  }

  Status sync(OpenFile& file) override {
    auto system = fileOf(file, "fsync");
    if (!system) return system.error();
    return syncFile(**system);
  }

  Status close(OpenFile& file) override {
    auto system = fileOf(file, "close");
    if (!system) return system.error();
    return closeFile(**system);
  }

  Result<bool> removeIfAbandoned(const std::string& path) override { return quorvel::removeIfAbandoned(path); }
  Status remove(const std::string& path) override { return removePath(path); }
  Status renameOver(const std::string& from, const std::string& to) override { return quorvel::renameOver(from, to); }

  std::unique_ptr<FolderWatch> watch(std::vector<std::string> folders) override {
    return watchFolders(std::move(folders));
  }

  Result<std::unique_ptr<Dir>> openDir(const std::string& path) override { return openFolder(AT_FDCWD, path, path); }

  Result<std::unique_ptr<Dir>> openDirAt(Dir& dir, const std::string& name) override {
    auto at = dirFd(dir, "open");
    if (!at) return at.error();
    return openFolder(*at, name, dir.pathOf(name));
  }

  Result<std::vector<FolderEntry>> listAt(Dir& dir) override {
    auto at = dirFd(dir, "open");
    if (!at) return at.error();
    // A descriptor of its own: reading a folder moves its offset.
    int dfd = ::openat(*at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return posixError("open", dir.path(), errno);
    return listFolder(dfd, dir.path());
  }

  Result<FileStamp> stampAt(Dir& dir, const std::string& name) override {
    auto at = dirFd(dir, "lstat");
    if (!at) return at.error();
    struct stat st {};
    if (::fstatat(*at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return posixError("lstat", dir.pathOf(name), errno);
    return toStamp(st);
  }

  Result<OpenedFile> openRegularAt(Dir& dir, const std::string& name) override {
    auto at = dirFd(dir, "open");
    if (!at) return at.error();
    return openRegularFile(*at, name, dir.pathOf(name));
  }

  Status makeFolderAt(Dir& dir, const std::string& name) override {
    auto at = dirFd(dir, "mkdir");
    if (!at) return at.error();
    if (::mkdirat(*at, name.c_str(), 0755) == 0) return Ok{};
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::fstatat(*at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      return Ok{};
    }
    return posixError("mkdir", dir.pathOf(name), err);
  }

  Result<bool> linkOpenedAt(OpenFile& file, Dir& dir, const std::string& name) override {
    auto at = dirFd(dir, "link");
    if (!at) return at.error();
    return linkOpenFile(file, *at, name, dir.pathOf(name));
  }

  Result<std::unique_ptr<OpenFile>> createHeldAt(Dir& dir, const std::string& name, unsigned mode) override {
    auto at = dirFd(dir, "open");
    if (!at) return at.error();
    const std::string shown = dir.pathOf(name);
    // As createHeldFile: a sweep of another run may take the file for a
    // leftover between its making and its lock; made again then.
    for (int attempt = 0; attempt < 5; ++attempt) {
      int f =
          ::openat(*at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
      if (f < 0) return posixError("open", shown, errno);
      File file(f, shown);
      if (!lock(f, LOCK_EX)) return posixError("flock", shown, errno);
      struct stat st {};
      if (::fstat(f, &st) != 0) return posixError("fstat", shown, errno);
      if (st.st_nlink > 0) return std::unique_ptr<OpenFile>(std::make_unique<SystemFile>(std::move(file)));
    }
    return fail("open " + shown + ": removed by another run each time it was made");
  }

  Result<bool> removeIfAbandonedAt(Dir& dir, const std::string& name) override {
    auto at = dirFd(dir, "remove");
    if (!at) return at.error();
    const std::string shown = dir.pathOf(name);
    int f = ::openat(*at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (f < 0) {
      if (errno == ENOENT || errno == ELOOP) return false;
      return posixError("open", shown, errno);
    }
    File file(f, shown);
    struct stat opened {};
    if (::fstat(f, &opened) != 0) return posixError("fstat", shown, errno);
    if (!S_ISREG(opened.st_mode)) return false;
    if (!lock(f, LOCK_EX | LOCK_NB)) {
      if (errno == EWOULDBLOCK) return false;  // held by a run still going
      return posixError("flock", shown, errno);
    }
    // Only the very file that is locked goes, not one renamed over it since.
    struct stat named {};
    if (::fstatat(*at, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return false;
      return posixError("lstat", shown, errno);
    }
    if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) return false;
    if (::unlinkat(*at, name.c_str(), 0) != 0) {
      if (errno == ENOENT) return false;
      return posixError("remove", shown, errno);
    }
    return true;
  }

  Status removeAt(Dir& dir, const std::string& name) override {
    auto at = dirFd(dir, "remove");
    if (!at) return at.error();
    if (::unlinkat(*at, name.c_str(), 0) != 0) return posixError("remove", dir.pathOf(name), errno);
    return Ok{};
  }

  Status removeFolderAt(Dir& dir, const std::string& name) override {
    auto at = dirFd(dir, "remove");
    if (!at) return at.error();
    if (::unlinkat(*at, name.c_str(), AT_REMOVEDIR) != 0) return posixError("remove", dir.pathOf(name), errno);
    return Ok{};
  }

  Status renameAt(Dir& from, const std::string& fromName, Dir& to, const std::string& toName) override {
    auto fromAt = dirFd(from, "rename");
    if (!fromAt) return fromAt.error();
    auto toAt = dirFd(to, "rename");
    if (!toAt) return toAt.error();
    if (::renameat(*fromAt, fromName.c_str(), *toAt, toName.c_str()) != 0) {
      return posixError("rename", from.pathOf(fromName) + " " + to.pathOf(toName), errno);
    }
    return Ok{};
  }
};

}  // namespace

Folders& systemFolders() {
  static SystemFolders folders;
  return folders;
}

}  // namespace quorvel::server
