// The list document from the server: any bytes either fail to parse or give
// a list that survives being written out and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "wire/mod_list.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto list = wire::parseModList(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!list) {
    FUZZ_CHECK(!list.error().message.empty());
    return 0;
  }
  auto again = wire::parseModList(wire::modListJson(*list));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->Mods.size() == list->Mods.size());
  for (std::size_t i = 0; i < list->Mods.size(); ++i) {
    FUZZ_CHECK(again->Mods[i].Name == list->Mods[i].Name);
    FUZZ_CHECK(again->Mods[i].Hash == list->Mods[i].Hash);
    FUZZ_CHECK(again->Mods[i].Size == list->Mods[i].Size);
  }
  FUZZ_CHECK(again->Delete == list->Delete);
  FUZZ_CHECK(again->Clients == list->Clients);
  return 0;
}
