// unreadable_file.h
//
// A file that a directory listing shows but that cannot be opened for
// reading, even by root, for as long as the value lives: on POSIX a dangling
// symbolic link, on Windows a file this process holds open with no sharing.
// One backend file per platform.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel::test_support {

class UnreadableFile {
 public:
  // Creates it at `path`, which must not exist yet.
  explicit UnreadableFile(const std::string& path);
  ~UnreadableFile();
  UnreadableFile(const UnreadableFile&) = delete;
  UnreadableFile& operator=(const UnreadableFile&) = delete;

  bool made() const { return made_; }

 private:
  bool made_ = false;
  std::intptr_t handle_ = -1;
};

}  // namespace quorvel::test_support
