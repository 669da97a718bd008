// inventory_bench.cc
//
// How fast the inventory digests a mods folder, against OpenSSL's EVP SHA-256
// streaming over the same files on one thread with the same chunk size, in
// the same run: 100 files of 10 MiB, 10 files of 100 MiB and one file of
// 1 GiB, warm cache. The inventory runs with its pool (one thread per core,
// at most 8) and with one thread. Then its peak memory for a folder of 1,000
// small files, of 10 large ones and of one 1 GiB file, each measured in a
// fresh child process.
//
//   inventory_bench [--dir DIR] [--rounds N] [--threads N]
//
// The files are kept in DIR when it is given, so a later run skips writing them.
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
#include <thread>
#include <vector>

#include "common/digest.h"
#include "common/parallel_digest.h"
#include "local/inventory.h"

namespace fs = std::filesystem;
using quorvel::kDigestChunkSize;

namespace {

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

// A folder of `count` files of `size` bytes each, written unless already there.
std::vector<std::string> makeFolder(const fs::path& folder, int count, std::size_t size, std::uint64_t seed) {
  fs::create_directories(folder);
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "mod-%04d.jar", i);
    paths.push_back((folder / name).string());
    if (!fs::exists(paths.back()) || fs::file_size(paths.back()) != size) writeFile(paths.back(), size, seed + i);
  }
  return paths;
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

quorvel::local::Inventory inventoryOrDie(const std::string& folder, unsigned threads) {
  quorvel::local::InventoryOptions options;
  options.Threads = threads;
  auto inv = quorvel::local::takeInventory(folder, options);
  if (!inv) die(inv.error().message);
  return std::move(*inv);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One folder: rounds alternate between the three so that a busy moment hits
// them alike. Prints rates and the time ratios against the reference.
void compare(const std::string& label, const std::string& folder, const std::vector<std::string>& paths,
             std::size_t bytesEach, int rounds, unsigned threads) {
  std::vector<char> buffer(kDigestChunkSize);
  // Both sides read from the page cache: warm it, and check they agree.
  auto inv = inventoryOrDie(folder, threads);
  for (const auto& p : paths) {
    if (opensslDigest(p, buffer.data()) != inv.at(fs::path(p).filename().string()).Hash) die("digests differ: " + p);
  }
  std::vector<double> pool, one, ref;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    if (inventoryOrDie(folder, threads).size() != paths.size()) die("inventory incomplete");
    pool.push_back(seconds(t0));

    t0 = std::chrono::steady_clock::now();
    if (inventoryOrDie(folder, 1).size() != paths.size()) die("inventory incomplete");
    one.push_back(seconds(t0));

    t0 = std::chrono::steady_clock::now();
    std::size_t sink = 0;
    for (const auto& p : paths) sink += opensslDigest(p, buffer.data()).size();
    ref.push_back(seconds(t0));
    if (sink != 64u * paths.size()) die("reference failed");
  }
  const double total = static_cast<double>(paths.size()) * static_cast<double>(bytesEach);
  auto rate = [&](double s) { return total / s / 1e6; };
  const double p = median(pool), o = median(one), f = median(ref);
  std::printf("%s (%d rounds, medians):\n", label.c_str(), rounds);
  std::printf("  inventory, %u threads:   %7.1f MB/s  time ratio to reference %.3f\n", threads, rate(p), p / f);
  std::printf("  inventory, 1 thread:     %7.1f MB/s  time ratio to reference %.3f\n", rate(o), o / f);
  std::printf("  OpenSSL EVP, 1 thread:   %7.1f MB/s  (reference)\n", rate(f));
  std::printf("  best of rounds: ratio %.3f (%u threads), %.3f (1 thread)\n",
              *std::min_element(pool.begin(), pool.end()) / *std::min_element(ref.begin(), ref.end()), threads,
              *std::min_element(one.begin(), one.end()) / *std::min_element(ref.begin(), ref.end()));
}

// Child mode: take the inventory of `folder` and print the peak RSS in KiB.
int childInventory(const std::string& folder, unsigned threads) {
  auto inv = inventoryOrDie(folder, threads);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%ld %zu\n", ru.ru_maxrss, inv.size());
  return 0;
}

long childPeakKiB(const std::string& self, const std::string& folder, unsigned threads) {
  int out[2];
  if (pipe(out) != 0) die("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    std::string t = std::to_string(threads);
    execl(self.c_str(), self.c_str(), "--child-inventory", folder.c_str(), t.c_str(), static_cast<char*>(nullptr));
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
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = fs::canonical("/proc/self/exe").string();
  if (argc == 4 && std::string(argv[1]) == "--child-inventory") {
    return childInventory(argv[2], static_cast<unsigned>(std::atoi(argv[3])));
  }

  fs::path dir;
  int rounds = 5;
  unsigned threads = quorvel::defaultDigestThreads();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--dir") dir = argv[i + 1];
    else if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (std::string(argv[i]) == "--threads") threads = static_cast<unsigned>(std::max(1, std::atoi(argv[i + 1])));
  }
  bool ownDir = dir.empty();
  if (ownDir) {
    char tmpl[] = "/tmp/quorvel-inventory-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) die("mkdtemp");
    dir = tmpl;
  }
  std::printf("machine: %u cores; pool of %u threads, chunk %zu KiB\n", std::thread::hardware_concurrency(), threads,
              kDigestChunkSize >> 10);
  std::fflush(stdout);

  const fs::path hundred = dir / "100x10MiB", ten = dir / "10x100MiB", big = dir / "1x1GiB", small = dir / "1000x16KiB";
  auto hundredPaths = makeFolder(hundred, 100, 10u << 20, 0);
  auto tenPaths = makeFolder(ten, 10, 100u << 20, 100);
  auto bigPaths = makeFolder(big, 1, 1u << 30, 200);
  makeFolder(small, 1000, 16u << 10, 300);

  // Each folder on its own, so that the three of them need not fit in the cache at once.
  compare("100 files of 10 MiB", hundred.string(), hundredPaths, 10u << 20, rounds, threads);
  compare("10 files of 100 MiB", ten.string(), tenPaths, 100u << 20, rounds, threads);
  compare("1 file of 1 GiB", big.string(), bigPaths, 1u << 30, rounds, threads);

  // Peak memory: a fresh process per case, so nothing above is counted. The
  // bound is the baseline plus one chunk buffer per thread with a file in flight.
  const fs::path empty = dir / "empty";
  fs::create_directories(empty);
  const long idle = childPeakKiB(self, empty.string(), threads);
  std::printf(
      "peak RSS (KiB): empty folder %ld; 1,000 files of 16 KiB %ld; 10 files of 100 MiB %ld; "
      "1 file of 1 GiB %ld; with 1 thread: 10 files of 100 MiB %ld\n",
      idle, childPeakKiB(self, small.string(), threads), childPeakKiB(self, ten.string(), threads),
      childPeakKiB(self, big.string(), threads), childPeakKiB(self, ten.string(), 1));

  if (ownDir) fs::remove_all(dir);
  return 0;
}
