// signature_bcrypt.cc
//
// The signature backend on Windows' BCrypt: BCRYPT_ECDSA_P256_ALGORITHM with
// the key imported from its point (an ECCPUBLIC blob) and the raw r||s
// signature, which is the form BCryptVerifySignature takes. The algorithm
// provider is opened once for the process and shared, as BCrypt allows.
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/signature.h"

namespace quorvel {
namespace {

// Not every SDK's headers name it.
constexpr NTSTATUS kInvalidSignature = static_cast<NTSTATUS>(0xC000A000L);

std::string statusText(NTSTATUS status) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(status));
  return text;
}

// The provider, or the status with which opening it failed.
struct Provider {
  BCRYPT_ALG_HANDLE handle = nullptr;
  NTSTATUS status = 0;
};

const Provider& provider() {
  static const Provider opened = [] {
    Provider p;
    p.status = ::BCryptOpenAlgorithmProvider(&p.handle, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(p.status)) p.handle = nullptr;
    return p;
  }();
  return opened;
}

struct KeyHandle {
  BCRYPT_KEY_HANDLE h = nullptr;
  ~KeyHandle() {
    if (h != nullptr) ::BCryptDestroyKey(h);
  }
};

}  // namespace

Result<bool> verifyP256(const P256PublicKey& key, const std::array<std::uint8_t, 32>& digest,
                        std::string_view signature) {
  if (!signatureInRange(signature)) return false;
  const Provider& p = provider();
  if (p.handle == nullptr)
    return fail("BCrypt cannot check ECDSA P-256 signatures (status " + statusText(p.status) + ")");
  std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 64);
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, key.X.data(), 32);
  std::memcpy(blob.data() + sizeof header + 32, key.Y.data(), 32);
  KeyHandle imported;
  NTSTATUS status = ::BCryptImportKeyPair(p.handle, nullptr, BCRYPT_ECCPUBLIC_BLOB, &imported.h, blob.data(),
                                          static_cast<ULONG>(blob.size()), 0);
  if (!BCRYPT_SUCCESS(status)) {
    imported.h = nullptr;
    return fail("BCrypt refused the key (status " + statusText(status) + "): its point may not lie on the P-256 curve");
  }
  std::array<UCHAR, kP256SignatureSize> sig{};
  std::memcpy(sig.data(), signature.data(), sig.size());
  std::array<UCHAR, 32> hash{};
  std::memcpy(hash.data(), digest.data(), hash.size());
  status = ::BCryptVerifySignature(imported.h, nullptr, hash.data(), static_cast<ULONG>(hash.size()), sig.data(),
                                   static_cast<ULONG>(sig.size()), 0);
  if (BCRYPT_SUCCESS(status)) return true;
  if (status == kInvalidSignature) return false;
  return fail("BCrypt could not check the signature (status " + statusText(status) + ")");
}

}  // namespace quorvel
