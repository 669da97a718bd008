// digest_files.cc
//
// Prints the digest text of each file named on the command line, as the
// inventory computes it ("<digest> <path>", one per line), and how fast the
// digesting went on standard error. For comparing this build's SHA-256
// backend with another on the same files.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/digest.h"

int main(int argc, char** argv) {
  double bytes = 0;
  double seconds = 0;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    auto size = std::filesystem::file_size(std::filesystem::u8path(argv[i]), ec);
    if (!ec) bytes += static_cast<double>(size);
    auto start = std::chrono::steady_clock::now();
    auto digest = quorvel::digestFile(argv[i]);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!digest) {
      std::fprintf(stderr, "%s\n", digest.error().message.c_str());
      return 1;
    }
    std::printf("%s %s\n", digest->c_str(), argv[i]);
  }
  if (seconds > 0) std::fprintf(stderr, "%.0f MB in %.3f s: %.2f GB/s\n", bytes / 1e6, seconds, bytes / seconds / 1e9);
  return 0;
}
