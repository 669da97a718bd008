// client_at_main.cc
//
// The program as built, except that the server's base URL is the first
// argument, so end-to-end scenarios can point it at a loopback server on any
// port. The real entry ignores its arguments and uses the address fixed at
// build time.
#include <cstdio>

#include "app/client.h"
#include "app/dialogue.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s BASE_URL\n", argv[0]);
    return 2;
  }
  auto console = quorvel::app::createConsole();
  quorvel::app::runClient(*console, argv[1]);
  quorvel::app::Exit(*console);
}
