// client_version.cc
//
// Reading and writing MAJOR.MINOR.PATCH.
#include "wire/client_version.h"

#include <charconv>
#include <cstdint>

namespace quorvel::wire {
namespace {

bool readPart(std::string_view part, std::uint32_t& out) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
  return ec == std::errc() && end == part.data() + part.size();
}

}  // namespace

Result<ClientVersion> parseClientVersion(std::string_view text) {
  auto refused = [&] { return fail("\"" + std::string(text) + "\" is not a version such as 1.0.1"); };
  const std::size_t first = text.find('.');
  if (first == std::string_view::npos) return refused();
  const std::size_t second = text.find('.', first + 1);
  if (second == std::string_view::npos) return refused();
  ClientVersion version;
  if (!readPart(text.substr(0, first), version.Major) ||
      !readPart(text.substr(first + 1, second - first - 1), version.Minor) ||
      !readPart(text.substr(second + 1), version.Patch)) {
    return refused();
  }
  return version;
}

std::string clientVersionText(const ClientVersion& version) {
  return std::to_string(version.Major) + "." + std::to_string(version.Minor) + "." + std::to_string(version.Patch);
}

}  // namespace quorvel::wire
