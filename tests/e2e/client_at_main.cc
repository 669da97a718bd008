// client_at_main.cc
//
// The program as built, except that the server's base URL is the first
// argument, so end-to-end scenarios can point it at a loopback server on any
// port; an optional number after it shortens the HTTP client's stall limit
// (in milliseconds), so a stalled server fails a test in seconds; and each
// "--list-key=KEY" adds a key (one-line form) to those the program was
// built with, so scenarios can sign with keys they make. The real entry
// ignores its arguments and uses the address and keys fixed at build time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/client.h"
#include "app/dialogue.h"
#include "app/list_keys.h"

int main(int argc, char** argv) {
  constexpr std::string_view kKeyOption = "--list-key=";
  std::vector<std::string> keys = quorvel::app::builtInListKeys();
  long stallMs = 0;
  bool usage = argc < 2;
  for (int i = 2; i < argc && !usage; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kKeyOption)) {
      keys.emplace_back(arg.substr(kKeyOption.size()));
      continue;
    }
    // One stall limit, a positive number.
    usage = stallMs != 0;
    stallMs = std::strtol(argv[i], nullptr, 10);
    usage = usage || stallMs <= 0;
  }
  if (usage) {
    std::fprintf(stderr, "usage: %s BASE_URL [STALL_LIMIT_MS] [--list-key=KEY]...\n", argv[0]);
    return 2;
  }
  auto console = quorvel::app::createConsole();
  const auto stallLimit = stallMs > 0 ? std::chrono::milliseconds(stallMs) : quorvel::sync::kStallLimit;
  quorvel::app::runClient(*console, argv[1], keys, stallLimit);
  quorvel::app::Exit(*console);
}
