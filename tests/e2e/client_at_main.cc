// client_at_main.cc
//
// The program as built, except that the server's base URL is the first
// argument, so end-to-end scenarios can point it at a loopback server on any
// port, and an optional second argument shortens the HTTP client's stall
// limit (in milliseconds), so a stalled server fails a test in seconds. The
// real entry ignores its arguments and uses the address fixed at build time.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/client.h"
#include "app/dialogue.h"

int main(int argc, char** argv) {
  long stallMs = 0;
  if (argc == 3) stallMs = std::strtol(argv[2], nullptr, 10);
  if ((argc != 2 && argc != 3) || (argc == 3 && stallMs <= 0)) {
    std::fprintf(stderr, "usage: %s BASE_URL [STALL_LIMIT_MS]\n", argv[0]);
    return 2;
  }
  auto console = quorvel::app::createConsole();
  const auto stallLimit = argc == 3 ? std::chrono::milliseconds(stallMs) : quorvel::sync::kStallLimit;
  quorvel::app::runClient(*console, argv[1], stallLimit);
  quorvel::app::Exit(*console);
}
