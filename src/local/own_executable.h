// own_executable.h
//
// The running client's own file: where it lies, a newer build put in its
// place, and the sweep of what earlier replacements left beside it. A new
// build is written beside the file under a hidden temporary name
// (local/temporary_files.h), held while it is open as the mods' temporary
// files are, so that it lies on the same volume and takes the file's place
// by a rename. Finding the file and replacing it are one backend file per
// platform:
//   own_executable_posix.cc    /proc/self/exe; one rename over the running
//                              file, which the running program keeps; the
//                              new file gets the old one's permissions
//   own_executable_windows.cc  GetModuleFileNameW; a running image may be
//                              renamed on its volume but never replaced or
//                              removed, so the running file first takes a
//                              hidden name beside itself (oldExecutableName)
//                              and the new build then takes its name, and
//                              when that second rename fails the first is
//                              undone; a file in use is waited for as the
//                              mods' renames wait
// Main thread only.
#pragma once

#include <string>
#include <vector>

#include "common/file.h"
#include "common/result.h"

namespace quorvel::local {

// The path of the running program's own file, as the system names it.
Result<std::string> runningExecutablePath();

// The folder `path` lies in ("." for a bare name).
std::string folderOf(const std::string& path);

// A new build on its way: a new, empty file beside the executable, held
// while it is open.
struct Replacement {
  std::string Path;
  File Handle;
};

// Makes the replacement's file beside `executable`, with the executable's
// permissions where the platform has them. The failure names the folder
// that could not take it (a folder the user may not write, such as
// Program Files, or a read-only share).
Result<Replacement> createReplacement(const std::string& executable);

// Gives the file `to` the permissions of the file at `from`; nothing to do
// on Windows. One backend file per platform.
Status copyPermissions(File& to, const std::string& from);

// Puts the complete file `replacement` (beside `executable`, open and held
// or not) in the place of `executable`, the running program's own file, so
// that the next start runs it; the running program goes on as it is. On
// failure `executable` is the file it was (and `replacement` is left for
// the caller to remove).
Status putInPlace(const std::string& replacement, const std::string& executable);

// Removes what earlier replacements left beside `executable` (temporary
// files and old executables of runs no longer running); returns the names
// removed. Best effort, as the mods folder's sweep.
std::vector<std::string> removeReplacementLeftovers(const std::string& executable);

}  // namespace quorvel::local
