// The header lines of a response as the server (or anything between) sends
// them, one line at a time as the HTTP backend hands them over: whatever
// arrives, a status code is three digits or none, the reason is a piece of
// the status line, a signature header's value is the trimmed rest of the
// first such line of its block, and a final response is a success, error or
// plain 3xx.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "sync/http_headers.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  sync::HeaderBlocks blocks;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    const bool wasStart = blocks.BlockStart;
    const sync::HttpStatus before = blocks.Current;
    sync::readHeaderLine(blocks, line);

    const int code = blocks.Current.Code;
    FUZZ_CHECK(code == 0 || (code >= 100 && code <= 999));
    if (!wasStart) {
      // Only a block's first line may change the status.
      FUZZ_CHECK(code == before.Code && blocks.Current.Reason == before.Reason);
    } else if (code != before.Code || blocks.Current.Reason != before.Reason) {
      FUZZ_CHECK(line.find(blocks.Current.Reason) != std::string_view::npos);
    }
    if (const auto& signature = blocks.Current.Signature; signature && signature != before.Signature) {
      // Taken from this line, trimmed, and only when the block had none.
      FUZZ_CHECK(!before.Signature || wasStart);
      FUZZ_CHECK(line.find(*signature) != std::string_view::npos);
      FUZZ_CHECK(signature->empty() || (signature->front() != ' ' && signature->front() != '\t' &&
                                        signature->back() != ' ' && signature->back() != '\t'));
    }
    if (sync::finalHeadersDone(blocks)) {
      FUZZ_CHECK(code >= 200);
      FUZZ_CHECK(!(code >= 300 && code < 400 && blocks.HasLocation));
    }
  }
  return 0;
}
