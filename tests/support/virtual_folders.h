// virtual_folders.h
//
// A folder system in memory for the publisher's tests, standing in for the
// disk behind server/folders.h: folders, regular files with the stamps a
// disk gives them (device, inode, size, modification and status-change
// times), and entries that are no regular file (links, pipes, folders) for
// listings to skip. Every write stamps the file with the now of a
// FakeClock, so that a test makes time pass instead of setting file times;
// setModified sets one explicitly, as `touch -d` or an `mv` of an old file
// leaves it. The status-change time follows the clock alone, as a disk's
// does: every write, rename, link or unlink of a name, and time set moves
// it to the clock's now, and nothing sets it back. A rename
// keeps the inode, a hard link gives one file two names, a file opened
// keeps its bytes when its name is replaced, and a file written in place
// changes under whoever has it open, as on a disk. A held file (createHeld)
// is left alone by removeIfAbandoned until it is closed. A symbolic link is
// followed where a disk follows one: through every name of a path but the
// last, and at the last only by list and names (as opening a folder does);
// so a link swapped in for a folder sends a call by path elsewhere, while a
// Dir (openDir) stays the folder it opened, wherever that is moved.
//
// Its watch never sleeps: wait() reports a change made to a watched folder
// (or to the folder itself) since the last wait, and otherwise moves the
// clock on by the time asked, so that a keeper's loop runs through minutes
// of its time in moments. The clock is moved only as far as the test lets
// it (letClockRunTo): a wait for a time beyond that moves it to the limit
// and waits there, for real, for a change, a wake or a later limit, as a
// real wait would with nothing happening.
//
// Paths are text joined with "/", as the publisher joins them; a path with
// no "/" lies in the root, which always exists. A change the test asks for
// that cannot be made (a missing folder, a name taken) fails the test.
// Every member may be called from any thread; one mutex guards the tree.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/folders.h"
#include "support/fake_clock.h"

namespace quorvel::test_support {

class VirtualFolders final : public server::Folders {
 public:
  // Files are stamped by `clock`, and its watches move it on.
  explicit VirtualFolders(FakeClock& clock);
  ~VirtualFolders() override;
  VirtualFolders(const VirtualFolders&) = delete;
  VirtualFolders& operator=(const VirtualFolders&) = delete;

  FakeClock& clock() { return clock_; }

  // --- Changes made from outside, as users and other programs make them.

  // A new folder (its parent must exist).
  void addFolder(const std::string& path);
  // A new folder that is the root of a file system of its own: what lies
  // below it has another device number, so files cannot be linked or
  // renamed across it.
  void addFileSystem(const std::string& path);
  // A new file, or an existing one truncated and written again in place (the
  // same inode, as `cp` onto it or a shell's `>` do).
  void writeFile(const std::string& path, std::string_view bytes);
  // Bytes added to the end of an existing file, as an upload in progress.
  void appendFile(const std::string& path, std::string_view bytes);
  // Bytes of an existing file replaced in place from `offset` on.
  void overwrite(const std::string& path, std::uint64_t offset, std::string_view bytes);
  // The modification time set to `modifiedNs` (and the status-change time to
  // now, as for any change), nothing else changed.
  void setModified(const std::string& path, std::int64_t modifiedNs);
  // `mv from to` on one file system: the same inode under the new name,
  // replacing what `to` named. A folder takes what it holds with it.
  void move(const std::string& from, const std::string& to);
  // A second name `to` for the file `from` (a hard link).
  void hardLink(const std::string& from, const std::string& to);
  // A symbolic link to `target`, which need not exist: a path of the tree,
  // or one relative to the link's own folder.
  void addSymlink(const std::string& path, const std::string& target);
  // A named pipe.
  void addPipe(const std::string& path);
  // Removes a name (a folder with everything in it, as `rm -r`).
  void erase(const std::string& path);

  // --- What is there.

  // The bytes of the regular file at `path`; nothing for anything else.
  std::optional<std::string> contents(const std::string& path);
  // The names directly inside folder `dir`, in byte order; none when there
  // is no such folder.
  std::vector<std::string> names(const std::string& dir);
  // Whether the file at `path` is held (created by createHeld, not closed).
  bool held(const std::string& path);

  // --- Time for the watches.

  // Lets watches move the clock on until its wall time reads `wallNs`.
  // Until this is called they do not move it at all, nor ever back.
  void letClockRunTo(std::int64_t wallNs);
  // Returns once a watch waits at the limit with nothing to report since
  // the last change, wake or limit it was told of (a digest in progress may
  // still wake it); fails the test when none does so within 20 s.
  void awaitWatchWaiting();

  // --- The Folders interface, as server/folders.h describes it.

  Result<std::vector<server::FolderEntry>> list(const std::string& dir) override;
  Result<server::FileStamp> stampOfPath(const std::string& path) override;
  Result<server::OpenedFile> openRegular(const std::string& path) override;
  Result<server::FileStamp> stampOf(server::OpenFile& file) override;
  Result<std::size_t> readAt(server::OpenFile& file, char* buffer, std::size_t size, std::uint64_t offset) override;
  std::uint64_t openFileSize(std::intptr_t native) override;
  Status makeFolder(const std::string& path) override;
  Result<bool> linkOpened(server::OpenFile& file, const std::string& to) override;
  Result<std::unique_ptr<server::OpenFile>> createHeld(const std::string& path, unsigned mode) override;
  Status write(server::OpenFile& file, std::string_view bytes) override;
  Status sync(server::OpenFile& file) override;
  Status close(server::OpenFile& file) override;
  Result<bool> removeIfAbandoned(const std::string& path) override;
  Status remove(const std::string& path) override;
  Status renameOver(const std::string& from, const std::string& to) override;
  std::unique_ptr<server::FolderWatch> watch(std::vector<std::string> folders) override;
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
  enum class Kind { Regular, Folder, Symlink, Pipe };
  // An inode: what the names of the tree point to, and open files keep.
  struct Node {
    Kind Is = Kind::Regular;
    std::uint64_t Device = 0;
    std::uint64_t Inode = 0;
    std::string Bytes;
    std::int64_t ModifiedNs = 0;
    std::int64_t ChangedNs = 0;
    int Holds = 0;  // writers from createHeld, not closed yet
  };
  class Handle;
  class Watch;
  class Folder;

  std::shared_ptr<Node> find(const std::string& path) const;
  // `path` with every link on the way followed (and the one at its last
  // name with `followLast`): the path of the tree it reaches. A path
  // through a missing name or a loop is given back as it is, for the call
  // to find nothing there.
  std::string resolve(const std::string& path, bool followLast, int depth = 0) const;
  // Where the folder a Dir opened is now (the root is ""); a failure when
  // it has no name any more.
  Result<std::string> folderPath(server::Dir& dir, std::string_view op, const std::string& name) const;
  // The calls by path and within a folder share these: `path` is the path
  // of the tree, `shown` the one for messages.
  Result<std::vector<server::FolderEntry>> listLocked(const std::string& dir, const std::string& shown);
  Result<server::OpenedFile> openRegularLocked(const std::string& path, const std::string& shown);
  Status makeFolderLocked(const std::string& path, const std::string& shown);
  Result<bool> linkOpenedLocked(const std::shared_ptr<Node>& node, const std::string& to, const std::string& shown);
  Result<std::shared_ptr<Node>> createHeldLocked(const std::string& path, const std::string& shown);
  Result<bool> removeIfAbandonedLocked(const std::string& path);
  Result<std::unique_ptr<server::Dir>> openFolderLocked(const std::string& path, const std::string& shown);
  // A new entry made by `op`, on the device of its folder unless `device`;
  // a failure names `shown` when given.
  Status addNode(std::string_view op, const std::string& path, Kind kind, std::string_view bytes,
                 std::uint64_t device = 0, const std::string& shown = {});
  std::shared_ptr<Node> regularOrFail(const std::string& path, std::string_view op);
  Status removeLocked(const std::string& path, bool recursive, const std::string& shown = {});
  Status moveLocked(const std::string& from, const std::string& to, const std::string& shown = {});
  void changed(const std::string& path);
  void changedNode(const Node& node);
  void tellWatches();
  static server::FileStamp stampOfNode(const Node& node);
  void orFail(const Status& status, std::string_view what);

  FakeClock& clock_;
  std::mutex mutex_;
  std::condition_variable events_;      // for watches: a change, a wake, a new limit
  std::condition_variable watchWaits_;  // for awaitWatchWaiting: a watch began to wait
  std::shared_ptr<Node> root_;
  std::map<std::string, std::shared_ptr<Node>> tree_;  // by path; the root is not in it
  std::uint64_t nextInode_ = 100;
  std::uint64_t nextDevice_ = 2;  // the root's file system is device 1
  std::vector<Watch*> watches_;
  std::int64_t limitNs_;          // watches move the wall clock up to this
  std::uint64_t generation_ = 0;  // counts the changes, wakes and limits watches were told of
};

}  // namespace quorvel::test_support
