// signature.cc
//
// The shared half of the signature seam: the wire form of P-256 public keys
// and the range of a valid signature. The DER of a P-256 key with a named
// curve is always the same 27 bytes followed by the 64 of the point's
// coordinates, so it is read and written by that fixed frame.
#include "common/signature.h"

#include <algorithm>
#include <cstring>

#include "common/base64.h"

namespace quorvel {
namespace {

// SEQUENCE { SEQUENCE { OID id-ecPublicKey, OID prime256v1 }, BIT STRING
// (no unused bits) } and the uncompressed point's 0x04.
constexpr unsigned char kDerFrame[] = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
    0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04,
};
constexpr std::size_t kDerSize = sizeof kDerFrame + 64;

// The ASN.1 object identifier of the key's algorithm, and of its curve.
constexpr unsigned char kEcPublicKeyOid[] = {0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
constexpr unsigned char kP256Oid[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

// The order n of the curve's group, big-endian.
constexpr unsigned char kOrder[32] = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51,
};

bool contains(std::string_view der, const unsigned char* bytes, std::size_t size) {
  return der.find(std::string_view(reinterpret_cast<const char*>(bytes), size)) != std::string_view::npos;
}

// The length of the outer SEQUENCE with its header, as the DER states it;
// 0 when it states none.
std::size_t statedSize(std::string_view der) {
  if (der.size() < 2 || der[0] != 0x30) return 0;
  const auto first = static_cast<unsigned char>(der[1]);
  if (first < 0x80) return 2 + first;
  if (first == 0x81 && der.size() >= 3) return 3 + static_cast<unsigned char>(der[2]);
  if (first == 0x82 && der.size() >= 4) {
    return 4 + (std::size_t{static_cast<unsigned char>(der[2])} << 8 | static_cast<unsigned char>(der[3]));
  }
  return 0;
}

// Why a DER that is not the frame above is no key this program can use.
std::string whatItIs(std::string_view der) {
  if (statedSize(der) == 0) return "not a SubjectPublicKeyInfo (a PEM body of \"PUBLIC KEY\")";
  if (statedSize(der) != der.size()) return "a SubjectPublicKeyInfo cut short or with bytes after it";
  if (!contains(der, kEcPublicKeyOid, sizeof kEcPublicKeyOid)) return "not an elliptic-curve public key";
  if (!contains(der, kP256Oid, sizeof kP256Oid)) return "an elliptic-curve key on another curve than P-256";
  return "a P-256 key in another form than the one `openssl ec -pubout` prints (named curve, uncompressed point)";
}

bool inRange(const unsigned char* half) {
  const bool zero = std::all_of(half, half + 32, [](unsigned char b) { return b == 0; });
  return !zero && std::memcmp(half, kOrder, 32) < 0;
}

}  // namespace

std::string publicKeyDer(const P256PublicKey& key) {
  std::string der(reinterpret_cast<const char*>(kDerFrame), sizeof kDerFrame);
  der.append(reinterpret_cast<const char*>(key.X.data()), key.X.size());
  der.append(reinterpret_cast<const char*>(key.Y.data()), key.Y.size());
  return der;
}

std::string publicKeyLine(const P256PublicKey& key) { return base64Encoded(publicKeyDer(key)); }

Result<P256PublicKey> parsePublicKeyLine(std::string_view line) {
  std::optional<std::string> der = base64Decoded(line);
  if (!der) return fail("not base64 (the standard alphabet, with padding, on one line)");
  const bool framed = der->size() == kDerSize && std::memcmp(der->data(), kDerFrame, sizeof kDerFrame) == 0;
  if (!framed) return fail(whatItIs(*der));
  P256PublicKey key;
  std::memcpy(key.X.data(), der->data() + sizeof kDerFrame, 32);
  std::memcpy(key.Y.data(), der->data() + sizeof kDerFrame + 32, 32);
  return key;
}

bool signatureInRange(std::string_view signature) {
  if (signature.size() != kP256SignatureSize) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(signature.data());
  return inRange(bytes) && inRange(bytes + 32);
}

}  // namespace quorvel
