// client_version.h
//
// The text of a client's version: MAJOR.MINOR.PATCH in decimal, as the
// build's project() writes it, the list announces it and a client's
// self-description carries it. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "wire/wire.h"

namespace quorvel::wire {

// Reads "1.0.1": three whole numbers from 0 to 4294967295 separated by dots,
// digits only, without a sign, a space or a leading zero ("0" alone is
// fine), so that every version has one spelling. The failure quotes the text.
Result<ClientVersion> parseClientVersion(std::string_view text);

// The version in that form.
std::string clientVersionText(const ClientVersion& version);

}  // namespace quorvel::wire
