// The signed form of the list as a hostile server or anything between may
// send it: the first line is the signature header's value, the rest the
// body. Checks that base64 is read only in its canonical form (what decodes
// encodes back to the same text, and any bytes survive the round trip),
// that a validity time is read only in the one form (what parses prints back
// as the same text), that the validity check agrees with a plain reading of
// its rule, and that no signature verifies except over the one message the
// key signed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "fuzz_check.h"
#include "wire/mod_list.h"
#include "wire/signed_list.h"

using namespace quorvel;

namespace {

// The key, message and signature of tests/common/signature_test.cc.
const std::string kKey =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAErZSpFlm0fl83vJDsSxVhW1gkrVFZJSVEps4AOqkhyL9jY/Y2vyRpO3r+Siwz2hSL8RlJ7L27xqMa2pM1Pwi5Xg==";
constexpr std::string_view kSignedMessage = "the list";

// 2026-12-17T04:40:00Z
constexpr std::int64_t kNow = 1797482400;

std::optional<std::int64_t> timeOf(const wire::ValidityMember& member) {
  if (member.Is != wire::ValidityMember::Text) return std::nullopt;
  return wire::parseUtcTime(member.Value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto keys = *wire::parseListKeys({kKey});
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string header(input.substr(0, newline));
  const std::string_view body = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  if (auto decoded = base64Decoded(header)) FUZZ_CHECK(base64Encoded(*decoded) == header);
  FUZZ_CHECK(base64Decoded(base64Encoded(body)) == std::string(body));

  if (auto seconds = wire::parseUtcTime(header)) {
    FUZZ_CHECK(wire::utcTimeText(*seconds) == header);
  }
  if (size >= 8) {
    // Any second of the years 0 to 9999 prints in the form and reads back.
    std::int64_t raw = 0;
    std::memcpy(&raw, data, sizeof raw);
    constexpr std::int64_t kFirst = -62167219200, kLast = 253402300799;
    const std::int64_t seconds =
        kFirst + static_cast<std::int64_t>(static_cast<std::uint64_t>(raw) % (kLast - kFirst + 1));
    FUZZ_CHECK(wire::parseUtcTime(wire::utcTimeText(seconds)) == seconds);
  }

  wire::ValidityMembers members;
  if (wire::parseModList(body, &members)) {
    const auto issued = timeOf(members.Issued);
    const auto expires = timeOf(members.Expires);
    const bool valid = issued && expires && kNow < *expires && *issued - kNow <= 24 * 60 * 60;
    FUZZ_CHECK(wire::checkListValidity(members, kNow).ok() == valid);
  }

  if (wire::checkListSignature(body, header, keys)) FUZZ_CHECK(body == kSignedMessage);
  return 0;
}
