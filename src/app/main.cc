// main.cc
//
// The entry: one run against the server this program was built for,
// trusting only the list keys it was built with, both read from its own
// self-description (app/self_description.h), which also gives its platform
// and version for updating itself; what it shows is copied into the run's
// log (app/run_log.h). Command-line arguments are ignored.
#include <string>

#include "app/client.h"
#include "app/dialogue.h"
#include "app/run_log.h"
#include "app/self_description.h"

int main() {
  auto console = quorvel::app::withRunLog(quorvel::app::createConsole(), quorvel::app::kRunLogFileName);
  auto self = quorvel::app::ownSelfDescription();
  if (!self) {
    // Only a build that went around its configure step's checks gets here.
    console->writeOut("错误：程序自身的描述无法读取 - " + self.error().message);
  } else {
    quorvel::app::runClient(*console, "http://" + self->Server, *self);
  }
  quorvel::app::Exit(*console);
}
