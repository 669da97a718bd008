// gzip.cc
//
// Both directions on zlib's streaming interface, with the gzip wrapper
// (window bits 16 + 15) and nothing else: a zlib or raw deflate stream is
// not taken for gzip.
#include "common/gzip.h"

#include <zlib.h>

#include <cstdlib>

namespace quorvel {

std::string gzipped(std::string_view text) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

struct GzipDecoder::State {
  z_stream z{};
  bool ended = false;
  std::optional<Error> failure;
  char out[kGzipPieceBytes];
};

GzipDecoder::GzipDecoder() : state_(std::make_unique<State>()) {
  if (inflateInit2(&state_->z, 16 + MAX_WBITS) != Z_OK) std::abort();
}

GzipDecoder::~GzipDecoder() { inflateEnd(&state_->z); }

void GzipDecoder::input(std::string_view bytes) {
  state_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  state_->z.avail_in = static_cast<uInt>(bytes.size());
}

Result<std::string_view> GzipDecoder::next() {
  State& s = *state_;
  if (s.failure) return *s.failure;
  while (s.z.avail_in > 0 && !s.ended) {
    s.z.next_out = reinterpret_cast<Bytef*>(s.out);
    s.z.avail_out = sizeof s.out;
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      s.failure = fail(s.z.msg != nullptr ? s.z.msg : "invalid data");
      return *s.failure;
    }
    s.ended = rc == Z_STREAM_END;
    const std::size_t produced = sizeof s.out - s.z.avail_out;
    if (produced > 0) return std::string_view(s.out, produced);
    // No progress at all: nothing more comes of this input.
    if (rc == Z_BUF_ERROR) break;
  }
  return std::string_view();
}

bool GzipDecoder::ended() const { return state_->ended; }

}  // namespace quorvel
