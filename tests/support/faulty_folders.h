// faulty_folders.h
//
// Folders that hand every call on to others (FoldersWrapper) and make the
// calls a test chooses fail, as a disk or a file system can: the N-th call
// of a kind for a path, or a read or write once so many bytes have gone
// through (cut short there, then failing), so that the paths a program
// takes when a link, a read, a write, a sync or a rename fails half-way can
// be tested. A failure is worded as the system's ("read /pub/a.jar:
// Input/output error"). A call within a folder (a Dir) is the kind of its
// call by path, for the path of the name inside the folder (OpenDir, for
// openDir and openDirAt, has no such twin). Every member may be called from
// any thread.
#pragma once

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/folders.h"

namespace quorvel::test_support {

class FaultyFolders final : public server::FoldersWrapper {
 public:
  enum class Call {
    List,
    StampOfPath,
    OpenRegular,
    StampOf,
    ReadAt,
    MakeFolder,
    LinkOpened,
    CreateHeld,
    Write,
    Sync,
    Close,
    RemoveIfAbandoned,
    Remove,  // removeFolderAt too
    RenameOver,
    OpenDir,
  };

  struct Fault {
    Call On = Call::ReadAt;
    // Only calls with a path that begins with this: the file's own for a
    // call on an open file, either one for a link or a rename. Empty: any.
    std::string Path = {};
    // The first of the matching calls that fails, counting from 1.
    int FromCall = 1;
    // How many fail from there on; 0: every one.
    int Times = 1;
    // ReadAt and Write, when not 0: this many bytes of the matching calls go
    // through first, and FromCall does not count. The call that reaches
    // past them is cut short there (a read returns fewer bytes, a write
    // writes only those and fails), the ones after it fail.
    std::uint64_t AfterBytes = 0;
    int Errno = EIO;
  };

  explicit FaultyFolders(server::Folders& target) : FoldersWrapper(target) {}

  void add(Fault fault);
  // How many calls the faults made fail so far: a fault that never fired
  // tested nothing.
  int failures();

  Result<std::vector<server::FolderEntry>> list(const std::string& dir) override;
  Result<server::FileStamp> stampOfPath(const std::string& path) override;
  Result<server::OpenedFile> openRegular(const std::string& path) override;
  Result<server::FileStamp> stampOf(server::OpenFile& file) override;
  Result<std::size_t> readAt(server::OpenFile& file, char* buffer, std::size_t size, std::uint64_t offset) override;
  Status makeFolder(const std::string& path) override;
  Result<bool> linkOpened(server::OpenFile& file, const std::string& to) override;
  Result<std::unique_ptr<server::OpenFile>> createHeld(const std::string& path, unsigned mode) override;
  Status write(server::OpenFile& file, std::string_view bytes) override;
  Status sync(server::OpenFile& file) override;
  Status close(server::OpenFile& file) override;
  Result<bool> removeIfAbandoned(const std::string& path) override;
  Status remove(const std::string& path) override;
  Status renameOver(const std::string& from, const std::string& to) override;
  Result<std::unique_ptr<server::Dir>> openDir(const std::string& path) override;
  Result<std::unique_ptr<server::Dir>> openDirAt(server::Dir& dir, const std::string& name) override;
  Result<std::vector<server::FolderEntry>> listAt(server::Dir& dir) override;
  Result<server::FileStamp> stampAt(server::Dir& dir, const std::string& name) override;
  Result<server::OpenedFile> openRegularAt(server::Dir& dir, const std::string& name) override;
  Status makeFolderAt(server::Dir& dir, const std::string& name) override;
  Result<bool> linkOpenedAt(server::OpenFile& file, server::Dir& dir, const std::string& name) override;
  Result<std::unique_ptr<server::OpenFile>> createHeldAt(server::Dir& dir, const std::string& name,
                                                         unsigned mode) override;
  Result<bool> removeIfAbandonedAt(server::Dir& dir, const std::string& name) override;
  Status removeAt(server::Dir& dir, const std::string& name) override;
  Status removeFolderAt(server::Dir& dir, const std::string& name) override;
  Status renameAt(server::Dir& from, const std::string& fromName, server::Dir& to, const std::string& toName) override;

 private:
  struct Armed {
    Fault Is;
    int Matched = 0;            // calls that matched it
    std::uint64_t Through = 0;  // bytes let through
    int Fired = 0;              // calls it made fail
  };
  // What becomes of one call: whether it fails (with which errno), and how
  // many of its `size` bytes may go through first.
  struct Verdict {
    bool Fails = false;
    int Errno = 0;
    std::size_t Through = 0;
    std::vector<std::size_t> Counting;  // the faults that count its bytes
  };
  Verdict judge(Call call, std::string_view path, std::string_view other = {}, std::size_t size = 0);
  // The bytes that did go through, counted by the faults that count them.
  void passed(const Verdict& verdict, std::size_t bytes);

  std::mutex mutex_;
  std::vector<Armed> faults_;
};

}  // namespace quorvel::test_support
