// The input as a gzip body, fed to the decoder whole and in pieces of a size
// taken from its length: what they give agrees as far as both go, and a
// member read to its end is read the same whichever way (a stream cut short
// may end a few bytes sooner or later, or fail, depending on where its
// pieces ended); no decoded piece is larger than promised; and a member read
// to its end reads the same with bytes after it, and encodes and decodes
// back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/gzip.h"
#include "fuzz_check.h"

using namespace quorvel;

namespace {

// A caller's limit: a bomb is stopped here.
constexpr std::size_t kLimit = 4 << 20;

struct Decoded {
  std::string Bytes;
  bool Ended = false;
  bool Failed = false;
};

Decoded decode(std::string_view stream, std::size_t chunk) {
  Decoded d;
  GzipDecoder decoder;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    decoder.input(stream.substr(at, chunk));
    for (;;) {
      auto piece = decoder.next();
      if (!piece) {
        FUZZ_CHECK(!piece.error().message.empty());
        d.Failed = true;
        return d;
      }
      if (piece->empty()) break;
      FUZZ_CHECK(piece->size() <= kGzipPieceBytes);
      d.Bytes += *piece;
      if (d.Bytes.size() > kLimit) return d;
    }
  }
  d.Ended = decoder.ended();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view stream(reinterpret_cast<const char*>(data), size);

  const Decoded whole = decode(stream, std::max<std::size_t>(size, 1));
  const Decoded pieces = decode(stream, 1 + size % 61);
  const bool limited = whole.Bytes.size() > kLimit || pieces.Bytes.size() > kLimit;
  const std::size_t common = std::min(whole.Bytes.size(), pieces.Bytes.size());
  FUZZ_CHECK(whole.Bytes.compare(0, common, pieces.Bytes, 0, common) == 0);
  if (!limited && (whole.Ended || pieces.Ended)) {
    FUZZ_CHECK(whole.Ended && pieces.Ended);
    FUZZ_CHECK(!whole.Failed && !pieces.Failed);
    FUZZ_CHECK(whole.Bytes == pieces.Bytes);
    const std::string followed = std::string(stream) + "\x1f\x8b more";
    const Decoded again = decode(followed, followed.size());
    FUZZ_CHECK(again.Ended && again.Bytes == whole.Bytes);
    const Decoded back = decode(gzipped(whole.Bytes), 4096);
    FUZZ_CHECK(back.Ended && back.Bytes == whole.Bytes);
  }
  return 0;
}
