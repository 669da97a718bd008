// signed_list.h
//
// The signed form of the list. A publisher with a key sends the signature of
// the exact body bytes the client parses (after any gzip coding is undone) in
// the kSignatureHeader response header, and bounds the list's validity with
// two members, "issued" and "expires". A build with keys checks all of it
// before it uses a single member; a build without keys never looks. Pure
// functions of their arguments, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/signature.h"
#include "wire/mod_list.h"

namespace quorvel::wire {

// A time of the validity members: RFC 3339 in UTC and to the second, in the
// one form "2026-12-17T04:40:00Z" (upper-case T and Z, no fraction, no
// offset), as seconds since the epoch. Nothing for any other text or a date
// that does not exist.
std::optional<std::int64_t> parseUtcTime(std::string_view text);

// Seconds since the epoch in that form; for years 0 to 9999.
std::string utcTimeText(std::int64_t seconds);

// How far "issued" may lie ahead of the client's clock: a clock a little
// slow is no attack.
inline constexpr std::int64_t kIssuedAheadLimitSeconds = 24 * 60 * 60;

// The keys in their one-line form (common/signature.h), as a build names
// them. A failure names the key that is none.
Result<std::vector<P256PublicKey>> parseListKeys(const std::vector<std::string>& lines);

// Checks the signature header of a response (none when it had none) against
// its body: it must be there, decode to kP256SignatureSize bytes and verify
// by one of `keys` over the SHA-256 of `body`. A failure says which check
// failed, in words a player can act on.
Status checkListSignature(std::string_view body, const std::optional<std::string>& header,
                          const std::vector<P256PublicKey>& keys);

// Checks the validity members against the clock (`nowSeconds` since the
// epoch): both must be times in the form above; the clock must be before
// "expires", and "issued" at most kIssuedAheadLimitSeconds after it. With
// `newestIssued`, the "issued" time of the newest list this computer has
// taken, "issued" must not be earlier: an older list is one sent again. A
// failure about the times shows both of them and the clock's, or the two
// issued times.
Status checkListValidity(const ValidityMembers& members, std::int64_t nowSeconds,
                         std::optional<std::int64_t> newestIssued = std::nullopt);

}  // namespace quorvel::wire
