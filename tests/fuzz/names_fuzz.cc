// Names from the list and from the mods folder: the download query escapes
// any name into the allowed characters and decodes back to it; a name taken
// as plain stays directly inside the folder it is joined to; the sweep takes
// a name for a temporary file exactly when a regular expression of the
// pattern matches it; and Windows' letter case: a name's key is its own
// key, ASCII letters of either case give the same key, and a name clashes
// with its key exactly when the two differ.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

#include "common/names.h"
#include "common/path.h"
#include "common/percent.h"
#include "common/text.h"
#include "fuzz_check.h"
#include "local/temporary_files.h"
#include "reference_escapes.h"
#include "wire/mod_list.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);

  std::string escaped = percentEncoded(name, PercentForm::Query);
  for (char c : escaped) FUZZ_CHECK(fuzz_reference::isUnreserved(c) || c == '+' || c == '%');
  FUZZ_CHECK(fuzz_reference::unescaped(escaped, fuzz_reference::Escapes::Query) == name);
  FUZZ_CHECK(wire::downloadTarget(name) == "/download?file=" + escaped);

  const bool plain = isPlainFileName(name);
  FUZZ_CHECK(checkPlainFileName(name).ok() == plain);
  if (plain) {
    const std::string joined = joinPath("mods", std::string(name));
    FUZZ_CHECK(baseName(joined) == name);
    FUZZ_CHECK(joined.size() == name.size() + 5);
  }

  const bool temporary = local::isTemporaryName(name);
  if (temporary) FUZZ_CHECK(plain);
  // libstdc++'s matcher recurses per character; long names only need the
  // routine's own checks above.
  if (name.size() <= 100) {
    static const std::regex pattern(R"(\.quorvel-[0-9a-f]{16}-[1-9][0-9]*\.(part|partial))");
    FUZZ_CHECK(std::regex_match(name.begin(), name.end(), pattern) == temporary);
  }
  const std::string key = windowsCaseKey(name);
  FUZZ_CHECK(windowsCaseKey(key) == key);
  FUZZ_CHECK(isUtf8(key) == isUtf8(name));
  std::string lower(name);
  for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  FUZZ_CHECK(windowsCaseKey(lower) == key);
  const auto clashes = windowsCaseClashes({std::string(name), key});
  FUZZ_CHECK(clashes.empty() == (key == name));
  if (!clashes.empty()) FUZZ_CHECK(clashes.at(std::string(name)) == key && clashes.at(key) == name);
  return 0;
}
