// held_files_posix.cc
//
// The held-files seam on POSIX systems, where an open file never keeps
// another program from replacing or removing it (rename and unlink work on
// names, not on open files), so nothing is ever held and no holder named.
#include "local/held_files.h"

namespace quorvel::local {

std::vector<std::string> findHeldFiles(const std::vector<std::string>&) { return {}; }

std::vector<FileHolder> findFileHolders(const std::vector<std::string>&) { return {}; }

}  // namespace quorvel::local
