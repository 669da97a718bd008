// temporary_files.cc
//
// Temporary-file names and the sweep of leftovers; see temporary_files.h.
#include "local/temporary_files.h"

#include <atomic>
#include <cstdint>
#include <random>

#include "common/file.h"
#include "common/path.h"

namespace quorvel::local {
namespace {

constexpr std::string_view kPrefix = ".quorvel-";
constexpr std::size_t kTokenDigits = 16;

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The process's random token and its next count.
std::string uniqueStem() {
  static const std::string token = [] {
    std::random_device device;
    std::uint64_t bits = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    std::string hex(kTokenDigits, '0');
    for (std::size_t i = kTokenDigits; i-- > 0; bits >>= 4) hex[i] = "0123456789abcdef"[bits & 0xf];
    return hex;
  }();
  static std::atomic<std::uint64_t> counter{0};
  return std::string(kPrefix) + token + "-" + std::to_string(counter.fetch_add(1) + 1);
}

}  // namespace

std::string temporaryName(std::string_view modName) {
  std::string_view suffix = modName.ends_with(".part") ? ".partial" : ".part";
  return uniqueStem() + std::string(suffix);
}

std::string oldExecutableName() { return uniqueStem() + ".old"; }

bool isTemporaryName(std::string_view name) {
  if (!name.starts_with(kPrefix)) return false;
  name.remove_prefix(kPrefix.size());
  if (name.size() < kTokenDigits + 1) return false;
  for (std::size_t i = 0; i < kTokenDigits; ++i) {
    if (!isLowerHex(name[i])) return false;
  }
  name.remove_prefix(kTokenDigits);
  if (name[0] != '-') return false;
  name.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < name.size() && isDigit(name[digits])) ++digits;
  if (digits == 0 || name[0] == '0') return false;
  name.remove_prefix(digits);
  return name == ".part" || name == ".partial" || name == ".old";
}

std::vector<std::string> removeLeftovers(const std::string& modsFolder) {
  std::vector<std::string> removed;
  auto entries = listDirectory(modsFolder);
  if (!entries) return removed;
  for (const DirectoryEntry& entry : *entries) {
    if (entry.Kind == EntryKind::Directory || !isTemporaryName(entry.Name)) continue;
    // Held by a run still going, a link or not a file: false; gone
    // meanwhile or not removable: passed over.
    auto gone = removeIfAbandoned(joinPath(modsFolder, entry.Name));
    if (gone && *gone) removed.push_back(entry.Name);
  }
  return removed;
}

}  // namespace quorvel::local
