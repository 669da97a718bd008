// virtual_folders.cc
//
// The folder system of virtual_folders.h: a map from path to shared inode,
// scanned whole where a disk would look a name up (a test's tree holds a
// few dozen names), and watches that sleep on one condition variable. A path
// is resolved through the links on its way before it is looked up; a Dir
// holds its folder's inode and finds the folder's path again at each call.
// All of it under the one mutex; an open file takes it too when it is closed.
#include "support/virtual_folders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "common/posix_error.h"

namespace quorvel::test_support {
namespace {

using server::FileStamp;
using server::FolderEntry;
using server::FolderWatch;
using server::OpenedFile;
using server::OpenFile;

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `path` lies somewhere below `folder`.
bool isBelow(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace

// A file opened by openRegular or createHeld: the inode itself, so that it
// stays what was opened whatever its name comes to name.
class VirtualFolders::Handle final : public OpenFile {
 public:
  Handle(VirtualFolders& owner, const std::string& path, std::shared_ptr<Node> node, bool writer)
      : OpenFile(path), Owner(owner), Target(std::move(node)), Writer(writer) {}
  ~Handle() override {
    std::lock_guard lock(Owner.mutex_);
    closeLocked();
  }

  void closeLocked() {
    if (Open && Writer) --Target->Holds;
    Open = false;
  }

  VirtualFolders& Owner;
  std::shared_ptr<Node> Target;
  bool Writer;
  bool Open = true;
  std::uint64_t WriteAt = 0;
};

// A folder opened by openDir: the inode itself, whatever name it has later.
class VirtualFolders::Folder final : public server::Dir {
 public:
  Folder(const std::string& path, std::shared_ptr<Node> node) : Dir(path), Target(std::move(node)) {}
  std::shared_ptr<Node> Target;
};

class VirtualFolders::Watch final : public FolderWatch {
 public:
  Watch(VirtualFolders& owner, std::vector<std::string> folders) : Owner(owner), Folders(std::move(folders)) {}
  ~Watch() override {
    std::lock_guard lock(Owner.mutex_);
    std::erase(Owner.watches_, this);
  }

  Wake wait(int timeoutMs) override {
    std::unique_lock lock(Owner.mutex_);
    FakeClock& clock = Owner.clock_;
    const std::int64_t deadline = clock.steadyNs() + std::int64_t{std::max(timeoutMs, 0)} * 1'000'000;
    for (;;) {
      // As the system's watch: a change reported takes a wake with it.
      if (Changed) {
        Changed = Woken = false;
        return Wake::Changed;
      }
      if (Woken) {
        Woken = false;
        return Wake::Woken;
      }
      const std::int64_t left = deadline - clock.steadyNs();
      if (left <= 0) return Wake::TimedOut;
      if (clock.wallNs() + left <= Owner.limitNs_) {
        clock.advance(left);
        return Wake::TimedOut;
      }
      // Time passes up to the limit, and the wait goes on there.
      if (clock.wallNs() < Owner.limitNs_) clock.advance(Owner.limitNs_ - clock.wallNs());
      Waiting = true;
      WaitingAt = Owner.generation_;
      Owner.watchWaits_.notify_all();
      Owner.events_.wait(lock);
      Waiting = false;
    }
  }

  void wake() override {
    std::lock_guard lock(Owner.mutex_);
    Woken = true;
    Owner.tellWatches();
  }

  bool watches(const std::string& path) const {
    return std::any_of(Folders.begin(), Folders.end(),
                       [&](const std::string& f) { return f == path || f == parentOf(path); });
  }

  VirtualFolders& Owner;
  const std::vector<std::string> Folders;
  bool Changed = false;
  bool Woken = false;
  bool Waiting = false;         // in wait(), for a time beyond the limit
  std::uint64_t WaitingAt = 0;  // the generation it began to wait at
};

VirtualFolders::VirtualFolders(FakeClock& clock)
    : clock_(clock), root_(std::make_shared<Node>()), limitNs_(clock.wallNs()) {
  root_->Is = Kind::Folder;
  root_->Device = 1;
  root_->Inode = 2;
  root_->ModifiedNs = clock.wallNs();
}

VirtualFolders::~VirtualFolders() {
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(watches_.empty()) << "virtual folders destroyed while watched";
}

// --- The tree.

std::shared_ptr<VirtualFolders::Node> VirtualFolders::find(const std::string& path) const {
  if (path.empty()) return root_;
  auto at = tree_.find(path);
  return at == tree_.end() ? nullptr : at->second;
}

std::string VirtualFolders::resolve(const std::string& path, bool followLast, int depth) const {
  // As a disk gives up on a loop of links (ELOOP), after as many.
  constexpr int kMaxLinks = 40;
  std::string at;  // the path of the tree reached so far
  bool first = true;
  for (std::size_t begin = 0; begin <= path.size();) {
    std::size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(begin, end - begin);
    const bool last = end == path.size();
    begin = end + 1;
    if (name.empty()) {
      if (first && end == 0) at = "";  // a path of the tree from its root
      first = false;
      continue;
    }
    std::string next = (first && !path.starts_with('/')) ? name : at + "/" + name;
    first = false;
    if (!last || followLast) {
      auto node = find(next);
      if (node && node->Is == Kind::Symlink) {
        if (depth >= kMaxLinks) return path;
        const std::string& target = node->Bytes;
        next = resolve(target.starts_with('/') ? target : at + "/" + target, true, depth + 1);
      } else if (!last && (!node || node->Is != Kind::Folder)) {
        return path;  // nothing further to follow: the call finds what it finds
      }
    }
    at = std::move(next);
  }
  return at;
}

Result<std::string> VirtualFolders::folderPath(server::Dir& dir, std::string_view op, const std::string& name) const {
  auto* folder = dynamic_cast<Folder*>(&dir);
  if (folder == nullptr) return fail(std::string(op) + " " + dir.path() + ": not a folder of these virtual folders");
  if (folder->Target == root_) return std::string();
  for (const auto& [path, node] : tree_) {
    if (node == folder->Target) return path;
  }
  // Removed while open: nothing can be made or found in it.
  return posixError(op, dir.pathOf(name), ENOENT);
}

server::FileStamp VirtualFolders::stampOfNode(const Node& node) {
  FileStamp s;
  s.IsRegular = node.Is == Kind::Regular;
  s.Size = node.Bytes.size();
  s.ModifiedNs = node.ModifiedNs;
  s.Device = node.Device;
  s.Inode = node.Inode;
  s.ChangedNs = node.ChangedNs;
  return s;
}

// Something at `path` (or `path` itself) changed: its folder, and the
// folder itself for a change of a folder, tell their watches.
void VirtualFolders::changed(const std::string& path) {
  bool told = false;
  for (Watch* w : watches_) {
    if (w->watches(path)) w->Changed = told = true;
  }
  if (told) tellWatches();
}

// A file's bytes or time changed: every folder that has a name for it.
void VirtualFolders::changedNode(const Node& node) {
  std::vector<std::string> paths;
  for (const auto& [path, n] : tree_) {
    if (n.get() == &node) paths.push_back(path);
  }
  for (const auto& path : paths) changed(path);
}

void VirtualFolders::tellWatches() {
  ++generation_;
  events_.notify_all();
}

Status VirtualFolders::addNode(std::string_view op, const std::string& path, Kind kind, std::string_view bytes,
                               std::uint64_t device, const std::string& shown) {
  const std::string& named = shown.empty() ? path : shown;
  auto parent = find(parentOf(path));
  if (!parent) return posixError(op, named, ENOENT);
  if (parent->Is != Kind::Folder) return posixError(op, named, ENOTDIR);
  if (find(path)) return posixError(op, named, EEXIST);
  auto node = std::make_shared<Node>();
  node->Is = kind;
  node->Device = device != 0 ? device : parent->Device;
  node->Inode = nextInode_++;
  node->Bytes = bytes;
  node->ModifiedNs = node->ChangedNs = clock_.wallNs();
  tree_[path] = std::move(node);
  changed(path);
  return Ok{};
}

std::shared_ptr<VirtualFolders::Node> VirtualFolders::regularOrFail(const std::string& path, std::string_view op) {
  auto node = find(path);
  if (!node || node->Is != Kind::Regular) {
    ADD_FAILURE() << op << " " << path << ": no regular file there";
    return nullptr;
  }
  return node;
}

Status VirtualFolders::removeLocked(const std::string& path, bool recursive, const std::string& shown) {
  const std::string& named = shown.empty() ? path : shown;
  auto node = find(path);
  if (!node || path.empty()) return posixError("remove", named, ENOENT);
  if (node->Is == Kind::Folder) {
    const bool empty = std::none_of(tree_.begin(), tree_.end(), [&](const auto& e) { return isBelow(e.first, path); });
    if (!empty && !recursive) return posixError("remove", named, ENOTEMPTY);
    std::erase_if(tree_, [&](const auto& e) {
      if (!isBelow(e.first, path)) return false;
      e.second->ChangedNs = clock_.wallNs();
      return true;
    });
  }
  // One name fewer: an open file or another name still shows it.
  node->ChangedNs = clock_.wallNs();
  tree_.erase(path);
  changed(path);
  return Ok{};
}

Status VirtualFolders::moveLocked(const std::string& from, const std::string& to, const std::string& shown) {
  const std::string both = shown.empty() ? from + " " + to : shown;
  auto node = find(from);
  if (!node || from.empty()) return posixError("rename", both, ENOENT);
  auto parent = find(parentOf(to));
  if (!parent) return posixError("rename", both, ENOENT);
  if (parent->Is != Kind::Folder) return posixError("rename", both, ENOTDIR);
  if (parent->Device != node->Device) return posixError("rename", both, EXDEV);
  if (from == to || find(to) == node) return Ok{};  // two names of one file: rename does nothing
  if (isBelow(to, from)) return posixError("rename", both, EINVAL);
  if (auto there = find(to)) {
    if (there->Is == Kind::Folder && node->Is != Kind::Folder) return posixError("rename", both, EISDIR);
    if (there->Is != Kind::Folder && node->Is == Kind::Folder) return posixError("rename", both, ENOTDIR);
    if (there->Is == Kind::Folder &&
        std::any_of(tree_.begin(), tree_.end(), [&](const auto& e) { return isBelow(e.first, to); })) {
      return posixError("rename", both, ENOTEMPTY);
    }
  }
  // A folder takes what is below it along.
  std::vector<std::pair<std::string, std::shared_ptr<Node>>> below;
  for (auto at = tree_.begin(); at != tree_.end();) {
    if (isBelow(at->first, from)) {
      below.emplace_back(to + at->first.substr(from.size()), at->second);
      at = tree_.erase(at);
    } else {
      ++at;
    }
  }
  // The file renamed changes, and so does one whose name it takes (a name fewer).
  if (auto there = find(to)) there->ChangedNs = clock_.wallNs();
  node->ChangedNs = clock_.wallNs();
  tree_.erase(from);
  tree_[to] = node;
  for (auto& [path, n] : below) tree_[path] = std::move(n);
  changed(from);
  changed(to);
  return Ok{};
}

void VirtualFolders::orFail(const Status& status, std::string_view what) {
  if (!status) ADD_FAILURE() << what << ": " << status.error().message;
}

// --- Changes made from outside.

void VirtualFolders::addFolder(const std::string& given) {
  std::lock_guard lock(mutex_);
  orFail(addNode("mkdir", resolve(given, false), Kind::Folder, {}), "addFolder");
}

void VirtualFolders::addFileSystem(const std::string& given) {
  std::lock_guard lock(mutex_);
  orFail(addNode("mkdir", resolve(given, false), Kind::Folder, {}, nextDevice_++), "addFileSystem");
}

void VirtualFolders::writeFile(const std::string& given, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  const std::string path = resolve(given, false);
  auto node = find(path);
  if (!node) {
    orFail(addNode("open", path, Kind::Regular, bytes), "writeFile");
    return;
  }
  if (!(node = regularOrFail(path, "writeFile"))) return;
  node->Bytes = bytes;
  node->ModifiedNs = node->ChangedNs = clock_.wallNs();
  changedNode(*node);
}

void VirtualFolders::appendFile(const std::string& given, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  const std::string path = resolve(given, false);
  auto node = regularOrFail(path, "appendFile");
  if (!node) return;
  node->Bytes += bytes;
  node->ModifiedNs = node->ChangedNs = clock_.wallNs();
  changedNode(*node);
}

void VirtualFolders::overwrite(const std::string& given, std::uint64_t offset, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  const std::string path = resolve(given, false);
  auto node = regularOrFail(path, "overwrite");
  if (!node) return;
  if (node->Bytes.size() < offset + bytes.size()) node->Bytes.resize(offset + bytes.size(), '\0');
  node->Bytes.replace(offset, bytes.size(), bytes);
  node->ModifiedNs = node->ChangedNs = clock_.wallNs();
  changedNode(*node);
}

void VirtualFolders::setModified(const std::string& given, std::int64_t modifiedNs) {
  std::lock_guard lock(mutex_);
  const std::string path = resolve(given, false);
  auto node = find(path);
  if (!node) {
    ADD_FAILURE() << "setModified " << path << ": nothing there";
    return;
  }
  node->ModifiedNs = modifiedNs;
  node->ChangedNs = clock_.wallNs();
  changedNode(*node);
}

void VirtualFolders::move(const std::string& from, const std::string& to) {
  std::lock_guard lock(mutex_);
  orFail(moveLocked(resolve(from, false), resolve(to, false)), "move");
}

void VirtualFolders::hardLink(const std::string& givenFrom, const std::string& givenTo) {
  std::lock_guard lock(mutex_);
  const std::string from = resolve(givenFrom, false);
  const std::string to = resolve(givenTo, false);
  auto node = regularOrFail(from, "hardLink");
  if (!node) return;
  auto parent = find(parentOf(to));
  if (!parent || parent->Is != Kind::Folder || parent->Device != node->Device || find(to)) {
    ADD_FAILURE() << "hardLink " << from << " " << to << ": no such name can be made";
    return;
  }
  node->ChangedNs = clock_.wallNs();
  tree_[to] = node;
  changed(to);
}

void VirtualFolders::addSymlink(const std::string& path, const std::string& target) {
  std::lock_guard lock(mutex_);
  orFail(addNode("symlink", resolve(path, false), Kind::Symlink, target), "addSymlink");
}

void VirtualFolders::addPipe(const std::string& path) {
  std::lock_guard lock(mutex_);
  orFail(addNode("mkfifo", resolve(path, false), Kind::Pipe, {}), "addPipe");
}

void VirtualFolders::erase(const std::string& path) {
  std::lock_guard lock(mutex_);
  orFail(removeLocked(resolve(path, false), true), "erase");
}

// --- What is there.

std::optional<std::string> VirtualFolders::contents(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto node = find(resolve(path, false));
  if (!node || node->Is != Kind::Regular) return std::nullopt;
  return node->Bytes;
}

std::vector<std::string> VirtualFolders::names(const std::string& given) {
  std::vector<std::string> out;
  std::lock_guard lock(mutex_);
  const std::string dir = resolve(given, true);
  for (const auto& [path, node] : tree_) {
    if (parentOf(path) == dir) out.push_back(nameOf(path));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool VirtualFolders::held(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto node = find(resolve(path, false));
  return node && node->Holds > 0;
}

// --- Time for the watches.

void VirtualFolders::letClockRunTo(std::int64_t wallNs) {
  std::lock_guard lock(mutex_);
  limitNs_ = wallNs;
  tellWatches();
}

void VirtualFolders::awaitWatchWaiting() {
  std::unique_lock lock(mutex_);
  const bool waiting = watchWaits_.wait_for(lock, std::chrono::seconds(20), [&] {
    return std::any_of(watches_.begin(), watches_.end(),
                       [&](const Watch* w) { return w->Waiting && w->WaitingAt == generation_; });
  });
  if (!waiting) ADD_FAILURE() << "no watch of the virtual folders came to wait";
}

// --- The Folders interface.

Result<std::vector<FolderEntry>> VirtualFolders::listLocked(const std::string& dir, const std::string& shown) {
  auto folder = find(dir);
  if (!folder) return posixError("open", shown, ENOENT);
  if (folder->Is != Kind::Folder) return posixError("open", shown, ENOTDIR);
  std::vector<FolderEntry> entries;
  for (const auto& [path, node] : tree_) {
    if (parentOf(path) == dir) entries.push_back(FolderEntry{nameOf(path), stampOfNode(*node)});
  }
  std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.Name < b.Name; });
  return entries;
}

Result<std::vector<FolderEntry>> VirtualFolders::list(const std::string& dir) {
  std::lock_guard lock(mutex_);
  return listLocked(resolve(dir, true), dir);
}

Result<FileStamp> VirtualFolders::stampOfPath(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto node = find(resolve(path, false));
  if (!node) return posixError("lstat", path, ENOENT);
  return stampOfNode(*node);
}

Result<OpenedFile> VirtualFolders::openRegularLocked(const std::string& path, const std::string& shown) {
  auto node = find(path);
  if (!node) return posixError("open", shown, ENOENT);
  if (node->Is == Kind::Symlink) return posixError("open", shown, ELOOP);  // as O_NOFOLLOW refuses it
  if (node->Is != Kind::Regular) return fail("open " + shown + ": not a regular file");
  const FileStamp stamp = stampOfNode(*node);
  return OpenedFile{std::make_unique<Handle>(*this, shown, std::move(node), false), stamp};
}

Result<OpenedFile> VirtualFolders::openRegular(const std::string& path) {
  std::lock_guard lock(mutex_);
  return openRegularLocked(resolve(path, false), path);
}

namespace {

// The handle of these folders behind `file`, or the failure that it is
// another Folders' file.
template <typename HandleType>
Result<HandleType*> handleOf(OpenFile& file, std::string_view op) {
  auto* handle = dynamic_cast<HandleType*>(&file);
  if (handle == nullptr) return fail(std::string(op) + " " + file.path() + ": not a file of these virtual folders");
  return handle;
}

}  // namespace

Result<FileStamp> VirtualFolders::stampOf(OpenFile& file) {
  auto handle = handleOf<Handle>(file, "fstat");
  if (!handle) return handle.error();
  std::lock_guard lock(mutex_);
  return stampOfNode(*(*handle)->Target);
}

Result<std::size_t> VirtualFolders::readAt(OpenFile& file, char* buffer, std::size_t size, std::uint64_t offset) {
  auto handle = handleOf<Handle>(file, "read");
  if (!handle) return handle.error();
  std::lock_guard lock(mutex_);
  const std::string& bytes = (*handle)->Target->Bytes;
  if (offset >= bytes.size()) return std::size_t{0};
  const std::size_t n = std::min<std::size_t>(size, bytes.size() - offset);
  std::copy_n(bytes.data() + offset, n, buffer);
  return n;
}

std::uint64_t VirtualFolders::openFileSize(std::intptr_t) { return 0; }  // none of its files has a descriptor

Status VirtualFolders::makeFolderLocked(const std::string& path, const std::string& shown) {
  if (auto there = find(path)) {
    if (there->Is == Kind::Folder) return Ok{};
    return posixError("mkdir", shown, EEXIST);
  }
  return addNode("mkdir", path, Kind::Folder, {}, 0, shown);
}

Status VirtualFolders::makeFolder(const std::string& path) {
  std::lock_guard lock(mutex_);
  return makeFolderLocked(resolve(path, false), path);
}

Result<bool> VirtualFolders::linkOpenedLocked(const std::shared_ptr<Node>& node, const std::string& to,
                                              const std::string& shown) {
  auto parent = find(parentOf(to));
  if (!parent) return posixError("link", shown, ENOENT);
  if (parent->Is != Kind::Folder) return posixError("link", shown, ENOTDIR);
  if (find(to)) return posixError("link", shown, EEXIST);
  if (parent->Device != node->Device) return false;
  // A file with no name left cannot be given one again.
  if (std::none_of(tree_.begin(), tree_.end(), [&](const auto& e) { return e.second == node; })) {
    return posixError("link", shown, ENOENT);
  }
  node->ChangedNs = clock_.wallNs();
  tree_[to] = node;
  changed(to);
  return true;
}

Result<bool> VirtualFolders::linkOpened(OpenFile& file, const std::string& to) {
  auto handle = handleOf<Handle>(file, "link");
  if (!handle) return handle.error();
  std::lock_guard lock(mutex_);
  return linkOpenedLocked((*handle)->Target, resolve(to, false), to);
}

Result<std::shared_ptr<VirtualFolders::Node>> VirtualFolders::createHeldLocked(const std::string& path,
                                                                               const std::string& shown) {
  if (auto made = addNode("open", path, Kind::Regular, {}, 0, shown); !made) return made.error();
  auto node = find(path);
  ++node->Holds;
  return node;
}

Result<std::unique_ptr<OpenFile>> VirtualFolders::createHeld(const std::string& path, unsigned) {
  std::lock_guard lock(mutex_);
  auto node = createHeldLocked(resolve(path, false), path);
  if (!node) return node.error();
  return std::unique_ptr<OpenFile>(std::make_unique<Handle>(*this, path, std::move(*node), true));
}

Status VirtualFolders::write(OpenFile& file, std::string_view bytes) {
  auto handle = handleOf<Handle>(file, "write");
  if (!handle) return handle.error();
  std::lock_guard lock(mutex_);
  Handle& h = **handle;
  if (!h.Open || !h.Writer) return posixError("write", file.path(), EBADF);
  std::string& data = h.Target->Bytes;
  if (data.size() < h.WriteAt + bytes.size()) data.resize(h.WriteAt + bytes.size(), '\0');
  data.replace(h.WriteAt, bytes.size(), bytes);
  h.WriteAt += bytes.size();
  h.Target->ModifiedNs = h.Target->ChangedNs = clock_.wallNs();
  changedNode(*h.Target);
  return Ok{};
}

Status VirtualFolders::sync(OpenFile& file) {
  auto handle = handleOf<Handle>(file, "fsync");
  if (!handle) return handle.error();
  std::lock_guard lock(mutex_);
  if (!(*handle)->Open) return posixError("fsync", file.path(), EBADF);
  return Ok{};
}

Status VirtualFolders::close(OpenFile& file) {
  auto handle = handleOf<Handle>(file, "close");
  if (!handle) return handle.error();
  std::lock_guard lock(mutex_);
  (*handle)->closeLocked();
  return Ok{};
}

Result<bool> VirtualFolders::removeIfAbandonedLocked(const std::string& path) {
  auto node = find(path);
  if (!node || node->Is != Kind::Regular || node->Holds > 0) return false;
  node->ChangedNs = clock_.wallNs();
  tree_.erase(path);
  changed(path);
  return true;
}

Result<bool> VirtualFolders::removeIfAbandoned(const std::string& path) {
  std::lock_guard lock(mutex_);
  return removeIfAbandonedLocked(resolve(path, false));
}

Status VirtualFolders::remove(const std::string& path) {
  std::lock_guard lock(mutex_);
  const std::string at = resolve(path, false);
  return removeLocked(at, false, path);
}

Status VirtualFolders::renameOver(const std::string& from, const std::string& to) {
  std::lock_guard lock(mutex_);
  return moveLocked(resolve(from, false), resolve(to, false), from + " " + to);
}

std::unique_ptr<FolderWatch> VirtualFolders::watch(std::vector<std::string> folders) {
  auto watch = std::make_unique<Watch>(*this, std::move(folders));
  std::lock_guard lock(mutex_);
  watches_.push_back(watch.get());
  return watch;
}

// --- Within a folder.

Result<std::unique_ptr<server::Dir>> VirtualFolders::openFolderLocked(const std::string& path,
                                                                      const std::string& shown) {
  auto node = find(path);
  if (!node) return posixError("open", shown, ENOENT);
  if (node->Is != Kind::Folder) return std::unique_ptr<server::Dir>();  // a link, even to a folder, or a file
  return std::unique_ptr<server::Dir>(std::make_unique<Folder>(shown, std::move(node)));
}

Result<std::unique_ptr<server::Dir>> VirtualFolders::openDir(const std::string& path) {
  std::lock_guard lock(mutex_);
  return openFolderLocked(resolve(path, false), path);
}

Result<std::unique_ptr<server::Dir>> VirtualFolders::openDirAt(server::Dir& dir, const std::string& name) {
  std::lock_guard lock(mutex_);
  auto at = folderPath(dir, "open", name);
  if (!at) return at.error();
  return openFolderLocked(*at + "/" + name, dir.pathOf(name));
}

Result<std::vector<FolderEntry>> VirtualFolders::listAt(server::Dir& dir) {
  std::lock_guard lock(mutex_);
  auto at = folderPath(dir, "open", ".");
  if (!at) return at.error();
  return listLocked(*at, dir.path());
}

Result<FileStamp> VirtualFolders::stampAt(server::Dir& dir, const std::string& name) {
  std::lock_guard lock(mutex_);
  auto at = folderPath(dir, "lstat", name);
  if (!at) return at.error();
  auto node = find(*at + "/" + name);
  if (!node) return posixError("lstat", dir.pathOf(name), ENOENT);
  return stampOfNode(*node);
}

Result<OpenedFile> VirtualFolders::openRegularAt(server::Dir& dir, const std::string& name) {
  std::lock_guard lock(mutex_);
  auto at = folderPath(dir, "open", name);
  if (!at) return at.error();
  return openRegularLocked(*at + "/" + name, dir.pathOf(name));
}

Status VirtualFolders::makeFolderAt(server::Dir& dir, const std::string& name) {
  std::lock_guard lock(mutex_);
  auto at = folderPath(dir, "mkdir", name);
  if (!at) return at.error();
  return makeFolderLocked(*at + "/" + name, dir.pathOf(name));
}

Result<bool> VirtualFolders::linkOpenedAt(OpenFile& file, server::Dir& dir, const std::string& name) {
  auto handle = handleOf<Handle>(file, "link");
  if (!handle) return handle.error();
  std::lock_guard lock(mutex_);
  auto at = folderPath(dir, "link", name);
  if (!at) return at.error();
  return linkOpenedLocked((*handle)->Target, *at + "/" + name, dir.pathOf(name));
}

Result<std::unique_ptr<OpenFile>> VirtualFolders::createHeldAt(server::Dir& dir, const std::string& name, unsigned) {
  std::lock_guard lock(mutex_);
  auto at = folderPath(dir, "open", name);
  if (!at) return at.error();
  auto node = createHeldLocked(*at + "/" + name, dir.pathOf(name));
  if (!node) return node.error();
  return std::unique_ptr<OpenFile>(std::make_unique<Handle>(*this, dir.pathOf(name), std::move(*node), true));
}

Result<bool> VirtualFolders::removeIfAbandonedAt(server::Dir& dir, const std::string& name) {
  std::lock_guard lock(mutex_);
  auto at = folderPath(dir, "remove", name);
  if (!at) return at.error();
  return removeIfAbandonedLocked(*at + "/" + name);
}

Status VirtualFolders::removeAt(server::Dir& dir, const std::string& name) {
  std::lock_guard lock(mutex_);
  auto at = folderPath(dir, "remove", name);
  if (!at) return at.error();
  const std::string path = *at + "/" + name;
  auto node = find(path);
  if (node && node->Is == Kind::Folder) return posixError("remove", dir.pathOf(name), EISDIR);
  return removeLocked(path, false, dir.pathOf(name));
}

Status VirtualFolders::removeFolderAt(server::Dir& dir, const std::string& name) {
  std::lock_guard lock(mutex_);
  auto at = folderPath(dir, "remove", name);
  if (!at) return at.error();
  const std::string path = *at + "/" + name;
  auto node = find(path);
  if (node && node->Is != Kind::Folder) return posixError("remove", dir.pathOf(name), ENOTDIR);
  return removeLocked(path, false, dir.pathOf(name));
}

Status VirtualFolders::renameAt(server::Dir& from, const std::string& fromName, server::Dir& to,
                                const std::string& toName) {
  std::lock_guard lock(mutex_);
  const std::string shown = from.pathOf(fromName) + " " + to.pathOf(toName);
  auto fromAt = folderPath(from, "rename", fromName);
  if (!fromAt) return fromAt.error();
  auto toAt = folderPath(to, "rename", toName);
  if (!toAt) return toAt.error();
  return moveLocked(*fromAt + "/" + fromName, *toAt + "/" + toName, shown);
}

}  // namespace quorvel::test_support
