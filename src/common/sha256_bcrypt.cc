// sha256_bcrypt.cc
//
// The SHA-256 backend on Windows' BCrypt. The algorithm provider is opened
// once for the process and shared: BCrypt allows hash objects made from one
// provider to be used on different threads at once, each by one thread.
#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>
#include <limits>

#include "common/sha256.h"

namespace quorvel {
namespace {

BCRYPT_ALG_HANDLE provider() {
  // Opened on first use and kept until the process ends.
  static const BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    // A system without SHA-256 leaves nothing sensible to do.
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) std::abort();
    return h;
  }();
  return handle;
}

}  // namespace

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Impl() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  // BCrypt keeps the hash object's memory itself (Windows 7 and later).
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(provider(), &impl_->hash, nullptr, 0, nullptr, 0, 0))) std::abort();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  // BCryptHashData takes at most 4 GiB - 1 at a time.
  constexpr std::size_t kMax = std::numeric_limits<ULONG>::max();
  while (!bytes.empty()) {
    std::size_t n = bytes.size() < kMax ? bytes.size() : kMax;
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
    if (!BCRYPT_SUCCESS(::BCryptHashData(impl_->hash, data, static_cast<ULONG>(n), 0))) std::abort();
    bytes.remove_prefix(n);
  }
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  if (!BCRYPT_SUCCESS(::BCryptFinishHash(impl_->hash, out.data(), static_cast<ULONG>(out.size()), 0))) std::abort();
  return out;
}

}  // namespace quorvel
