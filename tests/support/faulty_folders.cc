// faulty_folders.cc
//
// Each call asks judge() under the one mutex, then goes on to the target,
// or fails in the system's words, or (a read or write reaching past its
// bytes) goes on with fewer bytes.
#include "support/faulty_folders.h"

#include <algorithm>

#include "common/posix_error.h"

namespace quorvel::test_support {

using server::FileStamp;
using server::FolderEntry;
using server::OpenedFile;
using server::OpenFile;

void FaultyFolders::add(Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(Armed{std::move(fault)});
}

int FaultyFolders::failures() {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& f : faults_) n += f.Fired;
  return n;
}

FaultyFolders::Verdict FaultyFolders::judge(Call call, std::string_view path, std::string_view other,
                                            std::size_t size) {
  std::lock_guard lock(mutex_);
  Verdict verdict;
  verdict.Through = size;
  for (std::size_t i = 0; i < faults_.size(); ++i) {
    Armed& f = faults_[i];
    if (f.Is.On != call) continue;
    if (!path.starts_with(f.Is.Path) && !other.starts_with(f.Is.Path)) continue;
    ++f.Matched;
    const bool more = f.Is.Times == 0 || f.Fired < f.Is.Times;
    bool fails = false;
    std::size_t through = size;
    if (f.Is.AfterBytes == 0) {
      fails = f.Matched >= f.Is.FromCall && more;
      if (fails) through = 0;
    } else if (f.Through < f.Is.AfterBytes) {
      through = static_cast<std::size_t>(std::min<std::uint64_t>(size, f.Is.AfterBytes - f.Through));
      verdict.Counting.push_back(i);
      // A read cut short is no failure yet; a write cut short is one.
      fails = through < size && call == Call::Write && more;
    } else {
      fails = more;
      if (fails) through = 0;
    }
    verdict.Through = std::min(verdict.Through, through);
    if (fails && !verdict.Fails) {
      ++f.Fired;
      verdict.Fails = true;
      verdict.Errno = f.Is.Errno;
    }
  }
  return verdict;
}

void FaultyFolders::passed(const Verdict& verdict, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  for (std::size_t i : verdict.Counting) faults_[i].Through += bytes;
}

Result<std::vector<FolderEntry>> FaultyFolders::list(const std::string& dir) {
  if (auto v = judge(Call::List, dir); v.Fails) return posixError("open", dir, v.Errno);
  return FoldersWrapper::list(dir);
}

Result<FileStamp> FaultyFolders::stampOfPath(const std::string& path) {
  if (auto v = judge(Call::StampOfPath, path); v.Fails) return posixError("lstat", path, v.Errno);
  return FoldersWrapper::stampOfPath(path);
}

Result<OpenedFile> FaultyFolders::openRegular(const std::string& path) {
  if (auto v = judge(Call::OpenRegular, path); v.Fails) return posixError("open", path, v.Errno);
  return FoldersWrapper::openRegular(path);
}

Result<FileStamp> FaultyFolders::stampOf(OpenFile& file) {
  if (auto v = judge(Call::StampOf, file.path()); v.Fails) return posixError("fstat", file.path(), v.Errno);
  return FoldersWrapper::stampOf(file);
}

Result<std::size_t> FaultyFolders::readAt(OpenFile& file, char* buffer, std::size_t size, std::uint64_t offset) {
  auto v = judge(Call::ReadAt, file.path(), {}, size);
  if (v.Fails) return posixError("read", file.path(), v.Errno);
  auto read = FoldersWrapper::readAt(file, buffer, v.Through, offset);
  if (read) passed(v, *read);
  return read;
}

Status FaultyFolders::makeFolder(const std::string& path) {
  if (auto v = judge(Call::MakeFolder, path); v.Fails) return posixError("mkdir", path, v.Errno);
  return FoldersWrapper::makeFolder(path);
}

Result<bool> FaultyFolders::linkOpened(OpenFile& file, const std::string& to) {
  if (auto v = judge(Call::LinkOpened, file.path(), to); v.Fails) return posixError("link", to, v.Errno);
  return FoldersWrapper::linkOpened(file, to);
}

Result<std::unique_ptr<OpenFile>> FaultyFolders::createHeld(const std::string& path, unsigned mode) {
  if (auto v = judge(Call::CreateHeld, path); v.Fails) return posixError("open", path, v.Errno);
  return FoldersWrapper::createHeld(path, mode);
}

Status FaultyFolders::write(OpenFile& file, std::string_view bytes) {
  auto v = judge(Call::Write, file.path(), {}, bytes.size());
  if (v.Fails) {
    if (v.Through > 0) {
      if (auto s = FoldersWrapper::write(file, bytes.substr(0, v.Through)); !s) return s;
      passed(v, v.Through);
    }
    return posixError("write", file.path(), v.Errno);
  }
  auto written = FoldersWrapper::write(file, bytes);
  if (written) passed(v, bytes.size());
  return written;
}

Status FaultyFolders::sync(OpenFile& file) {
  if (auto v = judge(Call::Sync, file.path()); v.Fails) return posixError("fsync", file.path(), v.Errno);
  return FoldersWrapper::sync(file);
}

Status FaultyFolders::close(OpenFile& file) {
  if (auto v = judge(Call::Close, file.path()); v.Fails) {
    (void)FoldersWrapper::close(file);  // closed all the same, as close(2) leaves it
    return posixError("close", file.path(), v.Errno);
  }
  return FoldersWrapper::close(file);
}

Result<bool> FaultyFolders::removeIfAbandoned(const std::string& path) {
  if (auto v = judge(Call::RemoveIfAbandoned, path); v.Fails) return posixError("remove", path, v.Errno);
  return FoldersWrapper::removeIfAbandoned(path);
}

Status FaultyFolders::remove(const std::string& path) {
  if (auto v = judge(Call::Remove, path); v.Fails) return posixError("remove", path, v.Errno);
  return FoldersWrapper::remove(path);
}

Status FaultyFolders::renameOver(const std::string& from, const std::string& to) {
  if (auto v = judge(Call::RenameOver, from, to); v.Fails) return posixError("rename", from + " " + to, v.Errno);
  return FoldersWrapper::renameOver(from, to);
}

Result<std::unique_ptr<server::Dir>> FaultyFolders::openDir(const std::string& path) {
  if (auto v = judge(Call::OpenDir, path); v.Fails) return posixError("open", path, v.Errno);
  return FoldersWrapper::openDir(path);
}

Result<std::unique_ptr<server::Dir>> FaultyFolders::openDirAt(server::Dir& dir, const std::string& name) {
  const std::string path = dir.pathOf(name);
  if (auto v = judge(Call::OpenDir, path); v.Fails) return posixError("open", path, v.Errno);
  return FoldersWrapper::openDirAt(dir, name);
}

Result<std::vector<FolderEntry>> FaultyFolders::listAt(server::Dir& dir) {
  if (auto v = judge(Call::List, dir.path()); v.Fails) return posixError("open", dir.path(), v.Errno);
  return FoldersWrapper::listAt(dir);
}

Result<FileStamp> FaultyFolders::stampAt(server::Dir& dir, const std::string& name) {
  const std::string path = dir.pathOf(name);
  if (auto v = judge(Call::StampOfPath, path); v.Fails) return posixError("lstat", path, v.Errno);
  return FoldersWrapper::stampAt(dir, name);
}

Result<OpenedFile> FaultyFolders::openRegularAt(server::Dir& dir, const std::string& name) {
  const std::string path = dir.pathOf(name);
  if (auto v = judge(Call::OpenRegular, path); v.Fails) return posixError("open", path, v.Errno);
  return FoldersWrapper::openRegularAt(dir, name);
}

Status FaultyFolders::makeFolderAt(server::Dir& dir, const std::string& name) {
  const std::string path = dir.pathOf(name);
  if (auto v = judge(Call::MakeFolder, path); v.Fails) return posixError("mkdir", path, v.Errno);
  return FoldersWrapper::makeFolderAt(dir, name);
}

Result<bool> FaultyFolders::linkOpenedAt(OpenFile& file, server::Dir& dir, const std::string& name) {
  const std::string to = dir.pathOf(name);
  if (auto v = judge(Call::LinkOpened, file.path(), to); v.Fails) return posixError("link", to, v.Errno);
  return FoldersWrapper::linkOpenedAt(file, dir, name);
}

Result<std::unique_ptr<OpenFile>> FaultyFolders::createHeldAt(server::Dir& dir, const std::string& name,
                                                              unsigned mode) {
  const std::string path = dir.pathOf(name);
  if (auto v = judge(Call::CreateHeld, path); v.Fails) return posixError("open", path, v.Errno);
  return FoldersWrapper::createHeldAt(dir, name, mode);
}

Result<bool> FaultyFolders::removeIfAbandonedAt(server::Dir& dir, const std::string& name) {
  const std::string path = dir.pathOf(name);
  if (auto v = judge(Call::RemoveIfAbandoned, path); v.Fails) return posixError("remove", path, v.Errno);
  return FoldersWrapper::removeIfAbandonedAt(dir, name);
}

Status FaultyFolders::removeAt(server::Dir& dir, const std::string& name) {
  const std::string path = dir.pathOf(name);
  if (auto v = judge(Call::Remove, path); v.Fails) return posixError("remove", path, v.Errno);
  return FoldersWrapper::removeAt(dir, name);
}

Status FaultyFolders::removeFolderAt(server::Dir& dir, const std::string& name) {
  const std::string path = dir.pathOf(name);
  if (auto v = judge(Call::Remove, path); v.Fails) return posixError("remove", path, v.Errno);
  return FoldersWrapper::removeFolderAt(dir, name);
}

Status FaultyFolders::renameAt(server::Dir& from, const std::string& fromName, server::Dir& to,
                               const std::string& toName) {
  const std::string a = from.pathOf(fromName);
  const std::string b = to.pathOf(toName);
  if (auto v = judge(Call::RenameOver, a, b); v.Fails) return posixError("rename", a + " " + b, v.Errno);
  return FoldersWrapper::renameAt(from, fromName, to, toName);
}

}  // namespace quorvel::test_support
