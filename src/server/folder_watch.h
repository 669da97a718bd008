// folder_watch.h
//
// Telling when something may have changed inside a few folders, so that the
// list keeper lists them at once instead of at its next poll. A folder that
// cannot be watched (missing, or on a file system that reports nothing) is
// simply not watched; the caller lists the folders now and then regardless.
// The system's watch comes from one backend file per mechanism; a test may
// hand out a watch of its own (see Folders::watch). A FolderWatch is used by
// one thread, except for wake(), which any thread may call.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quorvel::server {

class FolderWatch {
 public:
  enum class Wake { Changed, Woken, TimedOut };
  virtual ~FolderWatch() = default;
  // Waits until an entry of a watched folder changes, wake() is called, or
  // `timeoutMs` passes. Folders whose watch was lost (removed, replaced)
  // are watched again by path first.
  virtual Wake wait(int timeoutMs) = 0;
  // Ends the wait in progress, or the next one, at once. Safe from any thread.
  virtual void wake() = 0;
};

// The system's watch of `folders`.
std::unique_ptr<FolderWatch> watchFolders(std::vector<std::string> folders);

}  // namespace quorvel::server
