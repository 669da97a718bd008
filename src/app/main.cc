// main.cc
//
// The entry: one run against the server fixed when the program was built
// (common/build_config.h), trusting only the list keys fixed then.
// Command-line arguments are ignored.
#include <string>

#include "app/client.h"
#include "app/dialogue.h"
#include "app/list_keys.h"
#include "common/build_config.h"

int main() {
  auto console = quorvel::app::createConsole();
  const std::string server = "http://" + std::string(quorvel::kServerHost) + ":" + std::to_string(quorvel::kServerPort);
  quorvel::app::runClient(*console, server, quorvel::app::builtInListKeys());
  quorvel::app::Exit(*console);
}
