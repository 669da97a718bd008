// signing.h
//
// The publisher's signing key and the signed list. The key file is read once,
// at start, and refused when it cannot be read, is not a P-256 private key,
// or group or others may access it (as ssh refuses such a private key); the
// key itself stays inside SigningKey and is never logged or shown. A list is
// signed once when it is built (wire/signed_list.h says what a client
// checks); the keeper signs it again as its signature ages. A SigningKey is
// read-only once made and may sign on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "wire/wire.h"

namespace quorvel::server {

class SigningKey {
 public:
  ~SigningKey();
  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;

  // The public half in its one-line form (common/signature.h).
  const std::string& publicKeyLine() const;

  // The raw signature (r then s, 32 bytes each) over the SHA-256 of `bytes`.
  std::string sign(std::string_view bytes) const;

 private:
  struct Impl;
  explicit SigningKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend Result<SigningKey> signingKeyFromPem(std::string_view pem, const std::string& path);
};

// Reads the private key in PEM (SEC1 "EC PRIVATE KEY", as `openssl ecparam
// -genkey` writes it, or PKCS#8 "PRIVATE KEY", as `openssl genpkey` does).
// `path` only names the key in failures.
Result<SigningKey> signingKeyFromPem(std::string_view pem, const std::string& path);

// Reads the key file at `path` with the checks above. A failure's text names
// the file and what is wrong with it.
Result<SigningKey> readSigningKey(const std::string& path);

// Makes a new key and writes it as PKCS#8 PEM into a new file at `path`,
// readable and writable by its owner only; an existing file is never
// replaced. Returns the key.
Result<SigningKey> writeNewSigningKey(const std::string& path);

// How lists are signed: with the key, valid for so many days from the time
// they are signed.
struct ListSigning {
  std::shared_ptr<const SigningKey> Key;
  int ValidityDays = 0;
  // A signed list is signed again once its signature is this old: a day, or
  // a quarter of the validity when that is shorter, so that a list served
  // always has most of its validity left.
  std::int64_t ResignAfterSeconds = 24 * 60 * 60;
};

// The ListSigning for a key and a validity of at least a day.
ListSigning listSigning(std::shared_ptr<const SigningKey> key, int validityDays);

struct SignedList {
  std::string Json;         // the document, with "issued" and "expires"
  std::string Signature;    // the wire::kSignatureHeader value: base64 of the signature over Json
  std::int64_t Issued = 0;  // seconds since the epoch
  std::int64_t Expires = 0;
};

// Signs `list` as issued at `nowSeconds` (since the epoch).
SignedList signList(const wire::ModList& list, const ListSigning& signing, std::int64_t nowSeconds);

// What "quorvel-server keygen FILE" and "quorvel-server public-key FILE" do:
// on success the text for standard output (the public key's line) and for
// standard error (a note on using it), each with its line ends.
struct KeyCommandOutput {
  std::string Out;
  std::string Note;
};
Result<KeyCommandOutput> keygenCommand(const std::string& path);
Result<KeyCommandOutput> publicKeyCommand(const std::string& path);

}  // namespace quorvel::server
