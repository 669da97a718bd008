// list_keys.cc
//
// The build's keys: QUORVEL_LIST_KEYS is defined by cmake/ListKeys.cmake as
// one string of one-line keys separated by spaces ("" for none).
#include "app/list_keys.h"

#include <string_view>

#ifndef QUORVEL_LIST_KEYS
#error "QUORVEL_LIST_KEYS must be defined by the build (cmake/ListKeys.cmake)"
#endif

namespace quorvel::app {

std::vector<std::string> builtInListKeys() {
  std::vector<std::string> keys;
  std::string_view rest = QUORVEL_LIST_KEYS;
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    if (space != 0) keys.emplace_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return keys;
}

}  // namespace quorvel::app
