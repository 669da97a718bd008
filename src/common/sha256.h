// sha256.h
//
// A streaming SHA-256, behind a seam with one backend file per platform.
// One Sha256 value is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  // The digest of everything updated so far; the value must not be updated after.
  std::array<std::uint8_t, 32> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// 64 lower-case hexadecimal characters, high half of each byte first.
std::string digestText(const std::array<std::uint8_t, 32>& digest);

// The digest text of `bytes` held in memory.
std::string digestOfBytes(std::string_view bytes);

// True when `text` has the form of a digest text.
bool isDigestText(std::string_view text);

}  // namespace quorvel
