// Files in the published folder, as bytes and as names: gathered chunk by
// chunk while a file is read, the whole-archive check says what the one-shot
// check of the file's tail says, and passes an archive only when an end
// record with its comment runs exactly to the file's end; read as the tail
// of a far larger file, the check keeps its offsets inside the bytes. A
// name is listed only when it is UTF-8, plain, not hidden, not a backup and
// storable on Windows. (How a name is shown in the log: escapes_fuzz.cc.)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/names.h"
#include "common/text.h"
#include "fuzz_check.h"
#include "server/publishable.h"

using namespace quorvel;
using namespace quorvel::server;

namespace {

// The plain reading of "an end record ends the file": some position holds
// the record's signature and its comment length runs to the end.
bool endRecordEndsFile(std::string_view bytes) {
  for (std::size_t at = 0; at + 22 <= bytes.size(); ++at) {
    if (bytes.substr(at, 4) != std::string_view("PK\x05\x06", 4)) continue;
    const auto length = static_cast<unsigned char>(bytes[at + 20]) | static_cast<unsigned char>(bytes[at + 21]) << 8;
    if (at + 22 + length == bytes.size()) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  ArchiveEnds ends(size);
  const std::size_t chunk = 1 + size % 97;
  for (std::size_t at = 0; at < size; at += chunk) ends.take(bytes.substr(at, chunk), at);
  auto problem = ends.problem();
  const bool archive = bytes.starts_with(std::string_view("PK\x03\x04", 4));
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(size, kArchiveTailBytes));
  FUZZ_CHECK(problem == (archive ? archiveProblem(bytes.substr(size - kept), size) : std::nullopt));
  if (archive && !problem) FUZZ_CHECK(endRecordEndsFile(bytes));
  archiveProblem(bytes.substr(size - kept), std::uint64_t{size} + (std::uint64_t{1} << 33));

  auto reason = nameLeftOutReason(bytes);
  if (!reason) {
    FUZZ_CHECK(isUtf8(bytes) && isPlainFileName(bytes) && !windowsNameProblem(bytes));
    FUZZ_CHECK(bytes.front() != '.' && bytes.back() != '~');
  }
  return 0;
}
