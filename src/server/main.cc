// main.cc
//
// quorvel-server: reads the command line and runs the command it chooses
// (commands.h: publishing a folder of mod files for the quorvel client,
// export, keygen, public-key), after answering --help and --version itself.
#include <iostream>
#include <string>
#include <vector>

#include "common/version.h"
#include "server/commands.h"
#include "server/options.h"

namespace {

using namespace quorvel;
using namespace quorvel::server;

int usageError(const std::string& message) {
  std::cerr << "错误：" << message << "\n" << usageLine() << "\n运行 quorvel-server --help 查看说明\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) return usageError(options.error().message);
  if (options->ShowHelp) {
    std::cout << helpText();
    return 0;
  }
  if (options->ShowVersion) {
    std::cout << "quorvel-server " << kVersion << "\n";
    return 0;
  }
  return options->Command->Run(*options);
}
