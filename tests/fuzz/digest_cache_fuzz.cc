// The digest cache's reader, fed whole files and, so that the lines behind
// the checksum are reached too, bodies with their checksum added: whatever
// it accepts is written back byte for byte (one spelling), its digests come
// in order, and the trust rule keeps or counts each of them; a text that
// loses its last byte is refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/sha256.h"
#include "fuzz_check.h"
#include "server/digest_cache.h"

using namespace quorvel;
using namespace quorvel::server;

namespace {

void check(std::string_view text) {
  auto file = parseDigestCache(text);
  if (!file) return;
  FUZZ_CHECK(digestCacheText(*file) == text);
  for (std::size_t i = 1; i < file->Digests.size(); ++i) {
    const auto& a = file->Digests[i - 1].Stamp;
    const auto& b = file->Digests[i].Stamp;
    FUZZ_CHECK(a.Device < b.Device || (a.Device == b.Device && a.Inode < b.Inode));
  }
  const TrustedDigests trusted = trustedDigests(*file, file->WrittenNs);
  if (!trusted.ClockWentBack) FUZZ_CHECK(trusted.Digests.size() + trusted.Racy == file->Digests.size());
  FUZZ_CHECK(!parseDigestCache(text.substr(0, text.size() - 1)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(bytes);
  Sha256 sha;
  sha.update(bytes);
  check(std::string(bytes) + "sha256 " + digestText(sha.finish()) + "\n");
  return 0;
}
