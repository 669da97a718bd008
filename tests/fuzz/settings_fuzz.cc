// The settings file: any bytes either fail to parse or give a folder path
// that is written and read back unchanged; and any path the player's folder
// search could produce either fails to encode or round-trips, with none of
// the bytes that are always written as escapes left bare.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "local/settings.h"

using namespace quorvel;

namespace {

void roundTrip(const local::Config& config) {
  auto bytes = local::configBytes(config);
  if (!bytes) return;
  for (std::string_view bare : {"<", ">", "&", "\xE2\x80\xA8", "\xE2\x80\xA9", "\n"}) {
    FUZZ_CHECK(bytes->find(bare) == std::string::npos);
  }
  auto back = local::parseConfig(*bytes);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(back->ModsFolder == config.ModsFolder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto config = local::parseConfig(bytes);
  if (config) {
    // What parsed is valid UTF-8, so it always encodes.
    FUZZ_CHECK(local::configBytes(*config).ok());
    roundTrip(*config);
  }
  roundTrip(local::Config{std::string(bytes)});
  return 0;
}
