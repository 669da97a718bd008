// The signature seam with a key, a message and a signature made once with
// openssl: the same vectors verify (or not) with OpenSSL here and with BCrypt
// under Wine. Also base64's canonical form and the key's one-line form.
#include "common/signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.h"
#include "common/sha256.h"

namespace quorvel {
namespace {

// `openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256`, its
// `openssl pkey -pubout`, and `openssl dgst -sha256 -sign` of kMessage with
// the DER signature turned into r||s.
const std::string kKey =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAErZSpFlm0fl83vJDsSxVhW1gkrVFZJSVEps4AOqkhyL9jY/Y2vyRpO3r+Siwz2hSL8RlJ7L27xqMa2pM1Pwi5Xg==";
const std::string kMessage = "the list";
const std::string kSignature =
    "8Y0SLeUCYOnO1vXux2JiLnU1C1ZYgRDjhGdcnZN9ePVFCGfDakYDe0VeaH0J+tWOU/8JjYrYo4SYpXBKBqgjUA==";
// Another P-256 key.
const std::string kOtherKey =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE7qUj8fFGeGyhD2UAVHkL/FhpQ3si+apU7wY3wGfVFgZz16fbzBA70xbhknazq6vQFpLSWHnXqZmHW/YSPmGO2w==";

std::array<std::uint8_t, 32> digestOf(const std::string& message) {
  Sha256 sha;
  sha.update(message);
  return sha.finish();
}

P256PublicKey key(const std::string& line) {
  auto parsed = parsePublicKeyLine(line);
  EXPECT_TRUE(parsed.ok()) << parsed.error().message;
  return parsed.ok() ? *parsed : P256PublicKey{};
}

std::string signatureBytes() { return *base64Decoded(kSignature); }

TEST(Base64, CanonicalFormOnly) {
  for (const std::string& bytes :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x80", 3)}) {
    const std::string text = base64Encoded(bytes);
    EXPECT_EQ(base64Decoded(text), bytes) << text;
  }
  EXPECT_EQ(base64Encoded("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64Encoded("fo"), "Zm8=");
  for (const char* bad : {"Zm9", "Zm8", "Zm9=Y", "Zm=8", "Zm8==", "Zm9v YmFy", "Zm9v\nYmFy", "Zm-_",
                          "Zm9==", "Zm9vYg==x", "Zm9vYh==", "Zm9=", "====", "Z==="}) {
    EXPECT_FALSE(base64Decoded(bad).has_value()) << bad;
  }
}

TEST(PublicKeyLine, ReadsOnlyTheOneForm) {
  auto parsed = parsePublicKeyLine(kKey);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(publicKeyLine(*parsed), kKey);
  EXPECT_EQ(publicKeyDer(*parsed).size(), 91u);
  struct Case {
    std::string line;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"", "not a SubjectPublicKeyInfo"},
      {"not a key", "not base64"},
      {kKey.substr(0, 120), "cut short"},
      {base64Encoded(*base64Decoded(kKey) + std::string(2, '\0')), "cut short or with bytes after it"},
      {kKey + "\n", "not base64"},
      {"MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAE19FcygVolPS7FxAQARLab8A8pnCLRevvKa+9pPnbHqQz1hLTo/YTL+R6mk1tBJEDECmUUNlKQOh"
       "bHukZZohjSQlNP+bjcRCcXbS6HcgxSLcfh156e6G31nG6paFgWHCm",
       "on another curve than P-256"},  // P-384
      {"MFYwEAYHKoZIzj0CAQYFK4EEAAoDQgAEMRL7nIHE8T1XC6Zq2olcUXODiAhX50LvElcmcRcZkNFwMLdz/8N9ypt6KJ9S/oYeAIxyb2vhvT7rm"
       "rj2paU/Ng==",
       "on another curve than P-256"},  // secp256k1
      {"MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCtm3vEkhlNgYmu9FOQ4dMYfPYCUCqBUwI96UYZJEyGI+Pt4c2m05zILYZZI5qcfydX9V+zxYX"
       "fsktgRd1IkqL11TXvcQCKONPttu0C34iPInCp/6CfuNFeqomtRob88mIWXksBdtUyUc08wo/EzebC+W4x960d/MFHq4xI2FSJRwIDAQAB",
       "not an elliptic-curve public key"},  // RSA
      {"MDkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDIgACrZSpFlm0fl83vJDsSxVhW1gkrVFZJSVEps4AOqkhyL8=",
       "in another form"},  // the point compressed
  };
  for (const auto& c : cases) {
    auto got = parsePublicKeyLine(c.line);
    ASSERT_FALSE(got.ok()) << c.line;
    EXPECT_NE(got.error().message.find(c.says), std::string::npos) << c.line << ": " << got.error().message;
  }
}

TEST(VerifyP256, TheSignatureAndNothingElse) {
  const P256PublicKey k = key(kKey);
  const std::string sig = signatureBytes();
  auto valid = verifyP256(k, digestOf(kMessage), sig);
  ASSERT_TRUE(valid.ok()) << valid.error().message;
  EXPECT_TRUE(*valid);

  auto otherMessage = verifyP256(k, digestOf("the lisT"), sig);
  ASSERT_TRUE(otherMessage.ok()) << otherMessage.error().message;
  EXPECT_FALSE(*otherMessage);
  auto otherKey = verifyP256(key(kOtherKey), digestOf(kMessage), sig);
  ASSERT_TRUE(otherKey.ok()) << otherKey.error().message;
  EXPECT_FALSE(*otherKey);
  for (std::size_t at : {0u, 31u, 32u, 63u}) {
    std::string changed = sig;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    auto got = verifyP256(k, digestOf(kMessage), changed);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_FALSE(*got) << "byte " << at;
  }
}

TEST(VerifyP256, SignaturesOutOfRangeAreInvalid) {
  // The order n of the curve's group; it holds zero bytes, so its length is
  // given, or the text would stop at the first of them.
  constexpr char kOrder[] =
      "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff\xff\xff"
      "\xbc\xe6\xfa\xad\xa7\x17\x9e\x84\xf3\xb9\xca\xc2\xfc\x63\x25\x51";
  const std::string order(kOrder, 32);
  std::string belowOrder = order;  // n - 1
  belowOrder.back() = '\x50';
  const std::string valid = signatureBytes();
  const std::string zero(32, '\0');
  struct Case {
    const char* what;
    std::string signature;
    bool inRange;
  };
  const std::vector<Case> cases = {
      {"r zero", zero + valid.substr(32), false},
      {"s zero", valid.substr(0, 32) + zero, false},
      {"r = n", order + valid.substr(32), false},
      {"s = n", valid.substr(0, 32) + order, false},
      {"both past n", std::string(64, '\xff'), false},
      {"63 bytes", valid.substr(0, 63), false},
      {"65 bytes", valid + "x", false},
      {"r = n - 1", belowOrder + valid.substr(32), true},
      {"s = n - 1", valid.substr(0, 32) + belowOrder, true},
      {"the valid one", valid, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(signatureInRange(c.signature), c.inRange);
    // In range or not, only the one signature verifies.
    auto got = verifyP256(key(kKey), digestOf(kMessage), c.signature);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, c.signature == valid);
  }
}

TEST(VerifyP256, APointOffTheCurveNeverVerifies) {
  // The key's last byte changed: the frame reads, and nothing verifies.
  // OpenSSL refuses such a key; Wine's BCrypt takes it and then finds the
  // signature invalid. A build's keys are checked on the curve when it is
  // configured, so only a test's keys get here.
  std::string offCurve = kKey;
  offCurve.replace(offCurve.size() - 3, 1, "w");
  P256PublicKey k = key(offCurve);
  auto got = verifyP256(k, digestOf(kMessage), signatureBytes());
  EXPECT_FALSE(got.ok() && *got);
  if (!got.ok()) {
    EXPECT_NE(got.error().message.find("curve"), std::string::npos) << got.error().message;
  }
}

}  // namespace
}  // namespace quorvel
