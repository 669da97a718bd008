// file_posix.cc
//
// The file seam on POSIX systems: plain file descriptors and errno texts.
#include <fcntl.h>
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

}  // namespace

File::File(File&& other) noexcept : native_(other.native_), path_(std::move(other.path_)) {
  other.native_ = kClosed;
}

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
  if (::lstat(path.c_str(), &st) == 0) return Existence::Exists;
  if (errno == ENOENT) return Existence::Missing;
  return posixError("lstat", path, errno);
}

Result<File> openForReading(const std::string& path) {
  int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) return posixError("open", path, errno);
  return File(f, path);
}

Result<File> createNewFile(const std::string& path, unsigned mode) {
  int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (f < 0) return posixError("open", path, errno);
  return File(f, path);
}

Result<std::size_t> readSome(File& file, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd(file), buffer, size);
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

Status closeFile(File& file) {
  if (!file.isOpen()) return Ok{};
  // The descriptor is gone whatever close says, so never close it twice.
  int rc = ::close(static_cast<int>(file.release()));
  if (rc != 0 && errno != EINTR) return posixError("close", file.path(), errno);
  return Ok{};
}

Result<std::string> readWholeFile(const std::string& path) {
  auto file = openForReading(path);
  if (!file) return file.error();
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    auto n = readSome(*file, buffer, sizeof buffer);
    if (!n) return n.error();
    if (*n == 0) break;
    bytes.append(buffer, *n);
  }
  return bytes;
}

Status writeWholeFile(const std::string& path, std::string_view bytes, unsigned mode) {
  int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (f < 0) return posixError("open", path, errno);
  File file(f, path);
  if (auto s = writeAll(file, bytes); !s) return s;
  return closeFile(file);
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
