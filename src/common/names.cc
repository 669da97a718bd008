#include "common/names.h"

#include <string>

namespace quorvel {

bool isPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

Status checkPlainFileName(std::string_view name) {
  if (isPlainFileName(name)) return Ok{};
  std::string shown;
  for (char c : name) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return fail("\"" + shown + "\" is not a plain file name");
}

}  // namespace quorvel
