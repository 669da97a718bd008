// signature.h
//
// ECDSA P-256 signature checks over a SHA-256 digest, behind a seam with one
// backend file per platform (the platform's own crypto); the key's wire form
// and the range check of a signature are shared. Keys and signatures are
// plain values: any thread may check with them at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvel {

// A P-256 public key: the affine coordinates of its point, big-endian.
struct P256PublicKey {
  std::array<std::uint8_t, 32> X{};
  std::array<std::uint8_t, 32> Y{};
};

// A signature as it travels: r then s, 32 bytes each, big-endian.
inline constexpr std::size_t kP256SignatureSize = 64;

// The key's SubjectPublicKeyInfo in DER: the named curve P-256 and the
// uncompressed point, 91 bytes.
std::string publicKeyDer(const P256PublicKey& key);

// The one-line form of a key: base64 of its DER, which is the body of the PEM
// that `openssl ec -pubout` prints, without its BEGIN/END lines.
std::string publicKeyLine(const P256PublicKey& key);

// Reads the one-line form. Fails, saying what the text is instead, on
// anything but base64 of a P-256 SubjectPublicKeyInfo with its point in
// uncompressed form. Whether the point lies on the curve is the backend's
// to tell, at verifyP256.
Result<P256PublicKey> parsePublicKeyLine(std::string_view line);

// True when both halves of the signature lie in 1..n-1, n the order of the
// curve; no signature outside it is valid.
bool signatureInRange(std::string_view signature);

// Checks `signature` (kP256SignatureSize bytes) by `key` over `digest`:
// true when it is valid, false for any other signature (one outside the
// range above included). A failure when the platform refuses the key (a
// point not on the curve) or cannot check signatures at all.
Result<bool> verifyP256(const P256PublicKey& key, const std::array<std::uint8_t, 32>& digest,
                        std::string_view signature);

}  // namespace quorvel
