// client_at_main.cc
//
// The program as built, except that the server's base URL is the first
// argument, so end-to-end scenarios can point it at a loopback server on any
// port; an optional number after it shortens the HTTP client's stall limit
// (in milliseconds), so a stalled server fails a test in seconds; and each
// "--list-key=KEY" adds a key (one-line form) to those the program was
// built with, so scenarios can sign with keys they make. Its platform and
// version, for updating itself, are its self-description's. The real entry
// ignores its arguments and uses the address and keys fixed at build time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/client.h"
#include "app/dialogue.h"
#include "app/run_log.h"
#include "app/self_description.h"

int main(int argc, char** argv) {
  constexpr std::string_view kKeyOption = "--list-key=";
  auto self = quorvel::app::ownSelfDescription();
  if (!self) {
    std::fprintf(stderr, "%s\n", self.error().message.c_str());
    return 2;
  }
  std::vector<std::string>& keys = self->ListKeys;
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
  auto console = quorvel::app::withRunLog(quorvel::app::createConsole(), quorvel::app::kRunLogFileName);
  const auto stallLimit = stallMs > 0 ? std::chrono::milliseconds(stallMs) : quorvel::sync::kStallLimit;
  quorvel::app::runClient(*console, argv[1], *self, stallLimit);
  quorvel::app::Exit(*console);
}
