// inventory_bench.cc
//
// How fast the inventory digests a mods folder, against OpenSSL's EVP SHA-256
// streaming over the same files with the same chunk size, in the same run;
// and the inventory's peak memory for a 10 MiB and a 1 GiB file, each
// measured in a fresh child process.
//
//   inventory_bench [--dir DIR] [--rounds N]
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/digest.h"
#include "local/inventory.h"

namespace fs = std::filesystem;
using quorvel::kDigestChunkSize;

namespace {

constexpr int kFiles = 100;
constexpr std::size_t kFileSize = 10u << 20;
constexpr std::size_t kBigSize = 1u << 30;

void die(const std::string& what) {
  std::fprintf(stderr, "inventory_bench: %s\n", what.c_str());
  std::exit(1);
}

void writeFile(const fs::path& path, std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> block(kDigestChunkSize / 8);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) die("create " + path.string() + ": " + std::strerror(errno));
  for (std::size_t done = 0; done < size;) {
    for (auto& w : block) w = rng();
    std::size_t n = std::min(size - done, kDigestChunkSize);
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) die("write " + path.string());
    done += n;
  }
  ::close(fd);
}

double seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// The reference: open, read() in chunks of the same size, EVP update, final.
std::string opensslDigest(const std::string& path, char* buffer) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) die("open " + path);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (;;) {
    ssize_t n = ::read(fd, buffer, kDigestChunkSize);
    if (n < 0) die("read " + path);
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buffer, static_cast<std::size_t>(n));
  }
  unsigned char out[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  ::close(fd);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < len; ++i) text += {kHex[out[i] >> 4], kHex[out[i] & 0xf]};
  return text;
}

// Child mode: take the inventory of `folder` and print the peak RSS in KiB.
int childInventory(const std::string& folder) {
  auto inv = quorvel::local::takeInventory(folder);
  if (!inv) die(inv.error().message);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%ld %s\n", ru.ru_maxrss, inv->begin()->second.Hash.c_str());
  return 0;
}

struct ChildResult {
  long maxRssKiB = 0;
  std::string line;
};

ChildResult runChild(const std::string& self, const std::string& arg1, const std::string& arg2) {
  int out[2];
  if (pipe(out) != 0) die("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(self.c_str(), self.c_str(), arg1.c_str(), arg2.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("child failed: " + text);
  return {ru.ru_maxrss, text};
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = fs::canonical("/proc/self/exe").string();
  if (argc == 3 && std::string(argv[1]) == "--child-inventory") return childInventory(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--child-idle") {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("%ld\n", ru.ru_maxrss);
    return 0;
  }

  fs::path dir;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--dir") dir = argv[i + 1];
    else if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  bool ownDir = dir.empty();
  if (ownDir) {
    char tmpl[] = "/tmp/quorvel-inventory-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) die("mkdtemp");
    dir = tmpl;
  }
  fs::path folder = dir / "mods";
  fs::create_directories(folder);
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "mod-%03d.jar", i);
    paths.push_back((folder / name).string());
    if (!fs::exists(paths.back()) || fs::file_size(paths.back()) != kFileSize) writeFile(paths.back(), kFileSize, i);
  }
  const double totalBytes = static_cast<double>(kFiles) * kFileSize;

  // Both sides read from the page cache: warm it, and check they agree.
  std::vector<char> buffer(kDigestChunkSize);
  auto inv = quorvel::local::takeInventory(folder.string());
  if (!inv) die(inv.error().message);
  for (const auto& p : paths) {
    if (opensslDigest(p, buffer.data()) != inv->at(fs::path(p).filename().string()).Hash) die("digests differ: " + p);
  }

  // Rounds alternate between the two so that a busy moment hits both alike.
  std::vector<double> invTimes, sslTimes;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    auto got = quorvel::local::takeInventory(folder.string());
    invTimes.push_back(seconds(t0));
    if (!got || got->size() != static_cast<std::size_t>(kFiles)) die("inventory failed");

    t0 = std::chrono::steady_clock::now();
    std::size_t sink = 0;
    for (const auto& p : paths) sink += opensslDigest(p, buffer.data()).size();
    sslTimes.push_back(seconds(t0));
    if (sink != 64u * kFiles) die("reference failed");
  }
  std::sort(invTimes.begin(), invTimes.end());
  std::sort(sslTimes.begin(), sslTimes.end());
  auto rate = [&](double s) { return totalBytes / s / 1e6; };
  double invBest = invTimes.front(), sslBest = sslTimes.front();
  double invMedian = invTimes[invTimes.size() / 2], sslMedian = sslTimes[sslTimes.size() / 2];
  std::printf("folder: %d files of %zu MiB, chunk %zu KiB, %d rounds\n", kFiles, kFileSize >> 20,
              kDigestChunkSize >> 10, rounds);
  std::printf("inventory (takeInventory):      best %.1f MB/s  median %.1f MB/s\n", rate(invBest), rate(invMedian));
  std::printf("OpenSSL EVP SHA-256 streaming:  best %.1f MB/s  median %.1f MB/s\n", rate(sslBest), rate(sslMedian));
  std::printf("ratio inventory/OpenSSL:        best %.3f  median %.3f\n", sslBest / invBest, sslMedian / invMedian);

  // Peak memory: a fresh process per case, so nothing above is counted.
  fs::path small = dir / "one-small";
  fs::path big = dir / "one-big";
  fs::create_directories(small);
  fs::create_directories(big);
  if (!fs::exists(small / "small.jar")) writeFile(small / "small.jar", kFileSize, 1000);
  if (!fs::exists(big / "big.jar") || fs::file_size(big / "big.jar") != kBigSize) writeFile(big / "big.jar", kBigSize, 1001);
  ChildResult idle = runChild(self, "--child-idle", "-");
  ChildResult s = runChild(self, "--child-inventory", small.string());
  ChildResult b = runChild(self, "--child-inventory", big.string());
  std::printf("peak RSS: process doing nothing %ld KiB; inventory of one 10 MiB file %ld KiB; of one 1 GiB file %ld KiB\n",
              idle.maxRssKiB, s.maxRssKiB, b.maxRssKiB);

  if (ownDir) fs::remove_all(dir);
  return 0;
}
