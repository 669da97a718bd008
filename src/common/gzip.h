// gzip.h
//
// gzip coding on zlib: a whole text encoded at once (the publisher's list,
// compressed once and sent many times), and a decoder that takes a body as
// it arrives and hands back what it decodes in bounded pieces, so that a
// caller holding a limit of its own stops before a small body inflates past
// it. gzipped() is safe from any thread; a decoder is used by one thread at
// a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvel {

// `text` as one gzip member at zlib's best compression (level 9). Empty when
// zlib fails, which only running out of memory makes it do.
std::string gzipped(std::string_view text);

// The most one decoded piece holds.
inline constexpr std::size_t kGzipPieceBytes = 64 * 1024;

// Decodes the first gzip member of a stream; whatever follows its end (a
// second member, or any other bytes) is ignored.
class GzipDecoder {
 public:
  GzipDecoder();  // aborts when zlib cannot be set up: out of memory
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // The next bytes of the stream. They must stay as they are until next()
  // has used them up; bytes of an earlier input not yet used are dropped.
  void input(std::string_view bytes);

  // The next decoded piece, at most kGzipPieceBytes, valid until the next
  // call; empty once the input given so far is used up or the member has
  // ended. The last bytes the input decodes to may come only with the next
  // input (a stream cut short can end without them); a whole member always
  // comes out whole. A failure is the data's, in zlib's words ("invalid
  // block type"); every later call returns it again.
  Result<std::string_view> next();

  // True once the member's end (and its check) has been read: a stream that
  // stops before it was cut off.
  bool ended() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorvel
