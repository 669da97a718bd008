// signature_openssl.cc
//
// The signature backend on OpenSSL's EVP interface. The key is read from its
// DER, which also checks that its point lies on the curve; the raw r||s
// signature becomes the DER form that OpenSSL verifies.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "common/signature.h"

namespace quorvel {
namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// The DER form of the signature (SEQUENCE of the two INTEGERs).
std::string derSignature(std::string_view raw) {
  Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
  if (!sig) return {};
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  BIGNUM* r = BN_bin2bn(bytes, 32, nullptr);
  BIGNUM* s = BN_bin2bn(bytes + 32, 32, nullptr);
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return {};
  }
  unsigned char* out = nullptr;
  int size = i2d_ECDSA_SIG(sig.get(), &out);
  Owned<unsigned char> owned(out);
  if (size <= 0) return {};
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(size));
}

}  // namespace

Result<bool> verifyP256(const P256PublicKey& key, const std::array<std::uint8_t, 32>& digest,
                        std::string_view signature) {
  if (!signatureInRange(signature)) return false;
  const std::string der = publicKeyDer(key);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Owned<EVP_PKEY> pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!pkey) {
    ERR_clear_error();
    return fail("the key's point does not lie on the P-256 curve");
  }
  const std::string sig = derSignature(signature);
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  if (sig.empty() || !ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
    ERR_clear_error();
    return fail("OpenSSL cannot check ECDSA P-256 signatures");
  }
  const int rc = EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                 digest.data(), digest.size());
  // 0 is a signature that does not match; below 0 one OpenSSL could not
  // read, which for a signature in range is no valid one either.
  ERR_clear_error();
  return rc == 1;
}

}  // namespace quorvel
