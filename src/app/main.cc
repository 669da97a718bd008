// main.cc
//
// The entry: one run against the server fixed when the program was built,
// trusting only the list keys fixed then. Command-line arguments are ignored.
#include "app/client.h"
#include "app/dialogue.h"
#include "app/list_keys.h"

#ifndef QUORVEL_SERVER_HOST
#error "QUORVEL_SERVER_HOST must be defined by the build"
#endif
#ifndef QUORVEL_SERVER_PORT
#error "QUORVEL_SERVER_PORT must be defined by the build"
#endif

int main() {
  auto console = quorvel::app::createConsole();
  quorvel::app::runClient(*console, "http://" QUORVEL_SERVER_HOST ":" QUORVEL_SERVER_PORT,
                          quorvel::app::builtInListKeys());
  quorvel::app::Exit(*console);
}
