// The self-description of a client file, as the publisher looks for it in
// any file an administrator names: the scan finds the same block however
// the bytes are cut into pieces, and a block either fails to parse with a
// reason or gives a description that its own block reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "wire/client_version.h"
#include "wire/self_description.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the piece size of the second scan.
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  wire::SelfDescriptionScan whole;
  whole.take(bytes);
  wire::SelfDescriptionScan cut;
  for (std::size_t at = 0; at < bytes.size(); at += piece) cut.take(bytes.substr(at, piece));
  FUZZ_CHECK(whole.block() == cut.block());
  FUZZ_CHECK(whole.sawMarker() == cut.sawMarker());
  auto block = whole.block();
  if (!block) return 0;
  FUZZ_CHECK(block->starts_with(wire::selfDescriptionMarker()));
  FUZZ_CHECK(block->find('\0') == std::string::npos);
  auto described = wire::parseSelfDescription(*block);
  if (!described) {
    FUZZ_CHECK(!described.error().message.empty());
    return 0;
  }
  // Written again from what was read (the server as host:port).
  const std::string& server = described->Server;
  const std::size_t colon = server.rfind(':');
  if (colon == std::string::npos) return 0;
  int port = 0;
  for (char c : server.substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 65535) return 0;
    port = port * 10 + (c - '0');
  }
  if (std::to_string(port) != server.substr(colon + 1)) return 0;  // "007" is written "7"
  std::string keys;
  for (const std::string& key : described->ListKeys) keys += (keys.empty() ? "" : " ") + key;
  const std::string version = wire::clientVersionText(described->Version);
  const std::string again =
      wire::selfDescriptionBlock({described->Platform, version, std::string_view(server).substr(0, colon), port, keys});
  auto reread = wire::parseSelfDescription(std::string_view(again).substr(0, again.size() - 1));
  FUZZ_CHECK(reread.ok());
  FUZZ_CHECK(*reread == *described);
  return 0;
}
