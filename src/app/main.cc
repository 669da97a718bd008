// main.cc
//
// The entry: one run against the server fixed when the program was built.
// Command-line arguments are ignored.
#include "app/client.h"
#include "app/dialogue.h"

#ifndef QUORVEL_SERVER_HOST
#error "QUORVEL_SERVER_HOST must be defined by the build"
#endif
#ifndef QUORVEL_SERVER_PORT
#error "QUORVEL_SERVER_PORT must be defined by the build"
#endif

int main() {
  auto console = quorvel::app::createConsole();
  quorvel::app::runClient(*console, "http://" QUORVEL_SERVER_HOST ":" QUORVEL_SERVER_PORT);
  quorvel::app::Exit(*console);
}
