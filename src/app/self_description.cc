// self_description.cc
//
// The program's self-description block, made at compile time from what the
// build defines (cmake/SelfDescription.cmake): QUORVEL_CLIENT_PLATFORM,
// QUORVEL_CLIENT_VERSION and QUORVEL_LIST_KEYS (one-line keys separated by
// spaces, "" for none), with the server's address from
// common/build_config.h. The block lies in the program's read-only data as
// one run of bytes, which is what the publisher looks for in the file.
#include "app/self_description.h"

#include <array>

#include "common/build_config.h"

#if !defined(QUORVEL_LIST_KEYS) || !defined(QUORVEL_CLIENT_VERSION) || !defined(QUORVEL_CLIENT_PLATFORM)
#error "QUORVEL_LIST_KEYS, QUORVEL_CLIENT_VERSION and QUORVEL_CLIENT_PLATFORM come from cmake/SelfDescription.cmake"
#endif

namespace quorvel::app {
namespace {

constexpr wire::SelfDescriptionFields kFields{QUORVEL_CLIENT_PLATFORM, QUORVEL_CLIENT_VERSION, kServerHost, kServerPort,
                                              QUORVEL_LIST_KEYS};
constexpr std::size_t kBlockSize = wire::writeSelfDescriptionBlock(kFields, nullptr);
constexpr std::array<char, kBlockSize> kBlock = [] {
  std::array<char, kBlockSize> block{};
  wire::writeSelfDescriptionBlock(kFields, block.data());
  return block;
}();

}  // namespace

std::string_view ownSelfDescriptionBlock() { return std::string_view(kBlock.data(), kBlock.size() - 1); }

Result<wire::SelfDescription> ownSelfDescription() { return wire::parseSelfDescription(ownSelfDescriptionBlock()); }

}  // namespace quorvel::app
