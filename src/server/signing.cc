// signing.cc
//
// Keys and signatures on OpenSSL's EVP interface (the publisher is a Linux
// program; the client checks through its own seam, common/signature.h). A key
// is made usable only after it has signed a test message that the client's
// check accepts, so that what the server signs, clients built with its
// public key verify.
#include "server/signing.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>

#include "common/base64.h"
#include "common/file.h"
#include "common/sha256.h"
#include "common/signature.h"
#include "server/key_file.h"
#include "wire/mod_list.h"
#include "wire/signed_list.h"

namespace quorvel::server {
namespace {

// A key file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;
constexpr std::int64_t kDaySeconds = 24 * 60 * 60;

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// Key text is wiped from memory once read.
struct Wiped {
  std::string text;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

// Never asks for a passphrase (no terminal prompt from inside a server):
// an encrypted key simply fails to read.
int noPassphrase(char*, int, int, void*) { return -1; }

Error keyError(const std::string& path, const std::string& cause) {
  ERR_clear_error();
  return fail("无法使用签名密钥 " + path + " - " + cause);
}

std::string groupName(EVP_PKEY* pkey) {
  char name[64] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &length) != 1) return {};
  return std::string(name, length);
}

bool coordinate(EVP_PKEY* pkey, const char* param, std::array<std::uint8_t, 32>& out) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, param, &raw) != 1) return false;
  Owned<BIGNUM> bn(raw);
  return BN_bn2binpad(bn.get(), out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
}

bool hasPrivateHalf(EVP_PKEY* pkey) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) return false;
  BN_clear_free(raw);
  return true;
}

std::string rawSignature(EVP_PKEY* pkey, std::string_view bytes) {
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  std::size_t size = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, data, bytes.size()) != 1) {
    return {};
  }
  std::string der(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &size, data, bytes.size()) != 1)
    return {};
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(size)));
  if (!sig) return {};
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string out(kP256SignatureSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (BN_bn2binpad(r, o, 32) != 32 || BN_bn2binpad(s, o + 32, 32) != 32) return {};
  return out;
}

std::string modeText(unsigned mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

}  // namespace

struct SigningKey::Impl {
  Owned<EVP_PKEY> key;
  P256PublicKey publicKey;
  std::string publicLine;
};

SigningKey::SigningKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SigningKey::~SigningKey() = default;
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;

const std::string& SigningKey::publicKeyLine() const { return impl_->publicLine; }

std::string SigningKey::sign(std::string_view bytes) const {
  std::string signature = rawSignature(impl_->key.get(), bytes);
  // The key signed at load; failing now is out of memory or a broken library.
  if (signature.empty()) std::abort();
  return signature;
}

Result<SigningKey> signingKeyFromPem(std::string_view pem, const std::string& path) {
  const bool encrypted = pem.find("ENCRYPTED") != std::string_view::npos;
  if (encrypted) return keyError(path, "私钥已加密；服务器需要不加密的 PEM 私钥");
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return keyError(path, "内存不足");
  Owned<EVP_PKEY> pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, &noPassphrase, nullptr));
  if (!pkey) return keyError(path, "不是 PEM 格式的私钥（应为 EC PRIVATE KEY 或 PRIVATE KEY）");
  if (!EVP_PKEY_is_a(pkey.get(), "EC")) {
    const char* type = EVP_PKEY_get0_type_name(pkey.get());
    return keyError(path, std::string("不是 P-256 私钥，而是 ") + (type != nullptr ? type : "其他类型的") + " 密钥");
  }
  const std::string group = groupName(pkey.get());
  if (group != "prime256v1" && group != "P-256") {
    return keyError(path,
                    "不是 P-256 私钥，而是 " + (group.empty() ? std::string("其他曲线") : group) + " 曲线上的 EC 密钥");
  }
  if (!hasPrivateHalf(pkey.get())) return keyError(path, "只有公钥，没有私钥");
  auto impl = std::make_unique<SigningKey::Impl>();
  if (!coordinate(pkey.get(), OSSL_PKEY_PARAM_EC_PUB_X, impl->publicKey.X) ||
      !coordinate(pkey.get(), OSSL_PKEY_PARAM_EC_PUB_Y, impl->publicKey.Y)) {
    return keyError(path, "无法取得其公钥");
  }
  impl->publicLine = publicKeyLine(impl->publicKey);
  impl->key = std::move(pkey);
  // What the server will sign must verify as clients check it.
  static constexpr std::string_view kProbe = "quorvel-server signing key check";
  const std::string probe = rawSignature(impl->key.get(), kProbe);
  Sha256 sha;
  sha.update(kProbe);
  auto verified = probe.empty() ? Result<bool>(false) : verifyP256(impl->publicKey, sha.finish(), probe);
  if (!verified || !*verified) return keyError(path, "用它签名的内容无法用其公钥验证（私钥与公钥不符）");
  ERR_clear_error();
  return SigningKey(std::move(impl));
}

Result<SigningKey> readSigningKey(const std::string& path) {
  auto file = openFollowingLinks(path);
  if (!file) return keyError(path, file.error().message);
  auto mode = fileModeOf(*file);
  if (!mode) return keyError(path, mode.error().message);
  if (!mode->IsRegular) return keyError(path, "不是普通文件");
  if ((mode->Permissions & 077) != 0) {
    return keyError(path, "同组或其他用户可以访问它（权限 " + modeText(mode->Permissions) +
                              "）；私钥只应由其所有者读取，请运行 chmod 600 " + path);
  }
  Wiped pem;
  char buffer[4096];
  for (std::uint64_t offset = 0;;) {
    auto got = readAt(*file, buffer, sizeof buffer, offset);
    if (!got) return keyError(path, got.error().message);
    if (*got == 0) break;
    pem.text.append(buffer, *got);
    offset += *got;
    if (pem.text.size() > kMaxKeyFileBytes) return keyError(path, "文件太大，不是私钥文件");
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  return signingKeyFromPem(pem.text, path);
}

Result<SigningKey> writeNewSigningKey(const std::string& path) {
  // Said plainly here; the file is also made so that it never replaces one.
  auto exists = pathExists(path);
  if (!exists) return fail("无法写入签名密钥 " + path + " - " + exists.error().message);
  if (*exists == Existence::Exists)
    return fail("无法写入签名密钥 " + path + " - 该路径已存在，keygen 不会覆盖已有的文件");
  Owned<EVP_PKEY> pkey(EVP_EC_gen("P-256"));
  if (!pkey) return keyError(path, "OpenSSL 无法生成 P-256 密钥");
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return keyError(path, "OpenSSL 无法写出密钥");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  Wiped pem{std::string(data, static_cast<std::size_t>(std::max(size, 0L)))};
  auto key = signingKeyFromPem(pem.text, path);
  if (!key) return key.error();
  auto file = createOwnerOnlyFile(path);
  if (!file) return fail("无法写入签名密钥 " + path + " - " + file.error().message);
  Status written = writeAll(*file, pem.text);
  if (written) written = closeFile(*file);
  if (!written) {
    static_cast<void>(removePath(path));  // the write's failure is the one to tell
    return fail("无法写入签名密钥 " + path + " - " + written.error().message);
  }
  return key;
}

ListSigning listSigning(std::shared_ptr<const SigningKey> key, int validityDays) {
  ListSigning signing;
  signing.Key = std::move(key);
  signing.ValidityDays = validityDays;
  signing.ResignAfterSeconds = std::min<std::int64_t>(kDaySeconds, std::int64_t{validityDays} * kDaySeconds / 4);
  return signing;
}

SignedList signList(const wire::ModList& list, const ListSigning& signing, std::int64_t nowSeconds) {
  SignedList out;
  out.Issued = nowSeconds;
  out.Expires = nowSeconds + std::int64_t{signing.ValidityDays} * kDaySeconds;
  out.Json = wire::modListJson(list, wire::utcTimeText(out.Issued), wire::utcTimeText(out.Expires));
  out.Signature = base64Encoded(signing.Key->sign(out.Json));
  return out;
}

Result<KeyCommandOutput> keygenCommand(const std::string& path) {
  auto key = writeNewSigningKey(path);
  if (!key) return key.error();
  const std::string& line = key->publicKeyLine();
  KeyCommandOutput out;
  out.Out = line + "\n";
  out.Note = "已生成签名密钥 " + path +
             "（仅其所有者可读写，请妥善保管）。上面一行是它的公钥：\n"
             "构建客户端时把它传给 CMake，客户端只接受用它签名的列表：\n"
             "  cmake -S . -B build -DQUORVEL_LIST_KEYS=" +
             line +
             "\n"
             "然后用 --signing-key " +
             path + " 启动 quorvel-server。\n";
  return out;
}

Result<KeyCommandOutput> publicKeyCommand(const std::string& path) {
  auto key = readSigningKey(path);
  if (!key) return key.error();
  return KeyCommandOutput{key->publicKeyLine() + "\n", {}};
}

}  // namespace quorvel::server
