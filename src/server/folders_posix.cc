// folders_posix.cc
//
// The system's folders on POSIX systems: a listing stamps each entry with
// fstatat beside its folder's descriptor, files are opened with O_NOFOLLOW
// and read with pread, and an opened file is linked through its entry in
// /proc/self/fd where there is one. Held files, writing, removing and
// renaming are the common file seam's; the watch is folder_watch.h's. The
// object has no state of its own.
#include <dirent.h>
#include <fcntl.h>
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

FileStamp toStamp(const struct stat& st) {
  FileStamp s;
  s.IsRegular = S_ISREG(st.st_mode);
  s.Size = static_cast<std::uint64_t>(st.st_size);
  // Nanoseconds since the epoch run out in 2262; times beyond (or before
  // 1678) are set by hand or broken clocks, and are clamped rather than wrapped.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  const auto seconds = std::clamp(static_cast<std::int64_t>(st.st_mtim.tv_sec), -kMaxSeconds, kMaxSeconds);
  s.ModifiedNs = seconds * 1000000000 + st.st_mtim.tv_nsec;
  s.Device = static_cast<std::uint64_t>(st.st_dev);
  s.Inode = static_cast<std::uint64_t>(st.st_ino);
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

class SystemFolders final : public Folders {
 public:
  Result<std::vector<FolderEntry>> list(const std::string& dir) override {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return posixError("open", dir, errno);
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
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.Name < b.Name; });
    return entries;
  }

  Result<FileStamp> stampOfPath(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return posixError("lstat", path, errno);
    return toStamp(st);
  }

  Result<OpenedFile> openRegular(const std::string& path) override {
    // O_NOFOLLOW refuses a link in the last component; O_NONBLOCK keeps a
    // named pipe from holding the thread until someone writes to it.
    int f = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (f < 0) return posixError("open", path, errno);
    File file(f, path);
    auto stamp = stampOfFile(file);
    if (!stamp) return stamp.error();
    if (!stamp->IsRegular) return fail("open " + path + ": not a regular file");
    return OpenedFile{std::make_unique<SystemFile>(std::move(file)), *stamp};
  }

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
    auto system = fileOf(file, "link");
    if (!system) return system.error();
    // The descriptor's entry in /proc names the open file itself; following
    // it links that file, not whatever its path names now.
    const std::string self = "/proc/self/fd/" + std::to_string(fd(**system));
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    const int err = errno;
    // Another file system; one without hard links (or links refused to this
    // user); a file with as many names as it can have.
    if (err == EXDEV || err == EPERM || err == EMLINK || err == EOPNOTSUPP) return false;
    if (err == ENOENT && ::access("/proc/self/fd", F_OK) != 0) return false;  // no /proc
    return posixError("link", to, err);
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
};

}  // namespace

Folders& systemFolders() {
  static SystemFolders folders;
  return folders;
}

}  // namespace quorvel::server
