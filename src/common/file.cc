// file.cc
//
// The parts of the file seam that are the same on every platform, built on
// the backend's own calls.
#include "common/file.h"

namespace quorvel {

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

}  // namespace quorvel
