// unreadable_file_posix.cc
//
// The unreadable file on POSIX: a symbolic link to a name that does not exist.
#include <unistd.h>

#include "support/unreadable_file.h"

namespace quorvel::test_support {

UnreadableFile::UnreadableFile(const std::string& path) {
  made_ = ::symlink(".quorvel-test-no-such-target", path.c_str()) == 0;
}

UnreadableFile::~UnreadableFile() = default;

}  // namespace quorvel::test_support
