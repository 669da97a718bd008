// gzip_test.cc
//
// The encoder's member read back by the decoder in pieces of every size, and
// the decoder on the streams a network hands over: bytes after the member, a
// second member, a stream cut short, corrupt data, and a small body that
// inflates far past what its caller takes.
#include "common/gzip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace quorvel {
namespace {

// What a caller gets from feeding `stream` in pieces of `chunk` bytes and
// taking decoded pieces until it holds more than `limit` bytes.
struct Decoded {
  std::string Bytes;
  bool Ended = false;
  std::optional<std::string> Failure;
  std::size_t LargestPiece = 0;
};

Decoded decode(const std::string& stream, std::size_t chunk = std::string::npos,
               std::size_t limit = std::string::npos) {
  Decoded d;
  GzipDecoder decoder;
  for (std::size_t at = 0; at < stream.size() && d.Bytes.size() <= limit; at += chunk) {
    decoder.input(std::string_view(stream).substr(at, chunk));
    while (d.Bytes.size() <= limit) {
      auto piece = decoder.next();
      if (!piece) {
        d.Failure = piece.error().message;
        return d;
      }
      if (piece->empty()) break;
      d.LargestPiece = std::max(d.LargestPiece, piece->size());
      d.Bytes += *piece;
    }
  }
  d.Ended = decoder.ended();
  return d;
}

// Text that compresses, but not to nothing.
std::string sample(std::size_t size) {
  std::string text;
  for (unsigned i = 0; text.size() < size; ++i)
    text += "{\"name\":\"mod-" + std::to_string(i * 7919 % 1000) + ".jar\"},";
  text.resize(size);
  return text;
}

TEST(Gzip, RoundTripInPiecesOfAnySize) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{100}, std::size_t{300'000}}) {
    const std::string text = sample(size);
    const std::string stream = gzipped(text);
    ASSERT_GE(stream.size(), 18u);
    // The gzip magic, deflate, and the flag of the best compression.
    EXPECT_EQ(stream.substr(0, 3), "\x1f\x8b\x08");
    EXPECT_EQ(stream[8], '\x02');
    if (size >= 100'000) {
      EXPECT_LT(stream.size(), text.size() / 4);
    }
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::string::npos}) {
      SCOPED_TRACE(std::to_string(size) + " bytes in pieces of " + std::to_string(chunk));
      const Decoded d = decode(stream, chunk);
      EXPECT_FALSE(d.Failure) << *d.Failure;
      EXPECT_TRUE(d.Ended);
      EXPECT_EQ(d.Bytes, text);
      EXPECT_LE(d.LargestPiece, kGzipPieceBytes);
    }
  }
}

TEST(Gzip, OnlyTheFirstMemberAndNothingAfterIt) {
  const std::string first = sample(5000);
  const std::string stream = gzipped(first);
  const std::string cases[] = {
      stream + "trailing garbage",
      stream + gzipped("a second member"),
      stream + std::string(100'000, '\0'),
  };
  for (const auto& whole : cases) {
    for (std::size_t chunk : {std::size_t{3}, std::string::npos}) {
      SCOPED_TRACE(std::to_string(whole.size()) + " bytes in pieces of " + std::to_string(chunk));
      const Decoded d = decode(whole, chunk);
      EXPECT_FALSE(d.Failure) << *d.Failure;
      EXPECT_TRUE(d.Ended);
      EXPECT_EQ(d.Bytes, first);
    }
  }
}

TEST(Gzip, StreamCutShortHasNotEnded) {
  const std::string text = sample(200'000);
  const std::string stream = gzipped(text);
  // Cut in the header, in the data, inside the trailer's check and length.
  for (std::size_t keep : {std::size_t{5}, stream.size() / 2, stream.size() - 8, stream.size() - 1}) {
    SCOPED_TRACE("first " + std::to_string(keep) + " bytes");
    const Decoded d = decode(stream.substr(0, keep), 1000);
    EXPECT_FALSE(d.Failure) << *d.Failure;
    EXPECT_FALSE(d.Ended);
    EXPECT_TRUE(text.starts_with(d.Bytes));
  }
}

TEST(Gzip, CorruptDataFailsInZlibsWords) {
  const std::string text = sample(5000);
  const std::string stream = gzipped(text);
  auto changed = [&stream](std::size_t at, char to) {
    std::string s = stream;
    s[at] = to;
    return s;
  };
  struct Case {
    std::string stream;
    const char* failure;
  };
  const Case cases[] = {
      {changed(0, 'x'), "incorrect header check"},
      {changed(2, 7), "unknown compression method"},
      {stream.substr(0, 10) + "\xff\xff\xff\xff", "invalid block type"},
      {changed(stream.size() - 6, static_cast<char>(stream[stream.size() - 6] ^ 1)), "incorrect data check"},
      {changed(stream.size() - 3, static_cast<char>(stream[stream.size() - 3] ^ 1)), "incorrect length check"},
      {"\x78\x9c\x03\x00\x00\x00\x00\x01", "incorrect header check"},  // a zlib stream is not gzip
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    const Decoded d = decode(c.stream, 16);
    ASSERT_TRUE(d.Failure);
    EXPECT_EQ(*d.Failure, c.failure);
    EXPECT_FALSE(d.Ended);
  }
  // A failure stays.
  GzipDecoder decoder;
  const std::string bad = changed(0, 'x');
  decoder.input(bad);
  ASSERT_FALSE(decoder.next());
  decoder.input(stream);
  ASSERT_FALSE(decoder.next());
}

TEST(Gzip, ABombStopsAtTheCallersLimit) {
  // 32 MiB of zeros in about 32 KiB: a caller taking 1 MiB stops once past
  // it, having decoded at most one piece more.
  const std::string bomb = gzipped(std::string(32 << 20, '\0'));
  ASSERT_LT(bomb.size(), 64u << 10);
  constexpr std::size_t kLimit = 1 << 20;
  const Decoded d = decode(bomb, 4096, kLimit);
  EXPECT_FALSE(d.Failure);
  EXPECT_GT(d.Bytes.size(), kLimit);
  EXPECT_LE(d.Bytes.size(), kLimit + kGzipPieceBytes);
  EXPECT_FALSE(d.Ended);
}

}  // namespace
}  // namespace quorvel
