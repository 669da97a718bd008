// names.cc
//
// The shared part of the plain-name rule, the Windows rule as text, and the
// comparison of names by Windows' letter case.
#include "common/names.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "common/log_escape.h"
#include "common/text.h"

namespace quorvel {
namespace {

// A run of simple upper-case mappings: First, First + Step, ... up to Last
// map to themselves plus Delta.
struct UpperRun {
  char32_t First;
  char32_t Last;
  std::uint8_t Step;
  std::int32_t Delta;
};

constexpr UpperRun kUpperRuns[] = {
#include "common/simple_upper_case.inc"
};

char32_t simpleUpper(char32_t cp) {
  const auto* run = std::upper_bound(std::begin(kUpperRuns), std::end(kUpperRuns), cp,
                                     [](char32_t c, const UpperRun& r) { return c < r.First; });
  if (run == std::begin(kUpperRuns)) return cp;
  --run;
  if (cp > run->Last || (cp - run->First) % run->Step != 0) return cp;
  return static_cast<char32_t>(static_cast<std::int64_t>(cp) + run->Delta);
}

bool isDeviceName(std::string_view stem) {
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (auto device : kPlain) {
    if (equalsIgnoringAsciiCase(stem, device)) return true;
  }
  if (stem.size() < 4) return false;
  std::string_view prefix = stem.substr(0, 3);
  if (!equalsIgnoringAsciiCase(prefix, "COM") && !equalsIgnoringAsciiCase(prefix, "LPT")) return false;
  std::string_view digit = stem.substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  // Windows takes the superscripts ¹ ² ³ as port numbers too.
  return digit == "\u00B9" || digit == "\u00B2" || digit == "\u00B3";
}

}  // namespace

std::optional<std::string> windowsNameProblem(std::string_view name) {
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return std::string("it holds a control character");
    if (std::string_view("<>\"|?*").find(c) != std::string_view::npos) {
      return std::string("it holds the character ") + c;
    }
  }
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
    return std::string(name.back() == '.' ? "it ends in a dot" : "it ends in a space");
  }
  // The device is what comes before the first dot, spaces before it ignored
  // ("nul.jar" and "NUL .txt" are the device too).
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (isDeviceName(stem)) return std::string("it is a device name on Windows");
  return std::nullopt;
}

bool isOneSegmentName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

bool isPlainFileName(std::string_view name) { return isOneSegmentName(name) && !platformNameProblem(name); }

Status checkPlainFileName(std::string_view name) {
  std::optional<std::string> problem;
  if (isOneSegmentName(name)) {
    problem = platformNameProblem(name);
    if (!problem) return Ok{};
  }
  std::string text = "\"" + logEscaped(name, LogEscape::Console) + "\" is not a plain file name";
  if (problem) text += ": " + *problem;
  return fail(text);
}

std::string windowsCaseKey(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  while (!name.empty()) {
    char32_t cp = 0;
    const std::size_t length = decodeUtf8(name, cp);
    if (length == 0) {
      key += name.front();
      name.remove_prefix(1);
      continue;
    }
    appendUtf8(key, simpleUpper(cp));
    name.remove_prefix(length);
  }
  return key;
}

std::map<std::string, std::string> windowsCaseClashes(const std::vector<std::string>& names) {
  // Names by key, each distinct name once, in the order first given.
  std::map<std::string, std::vector<const std::string*>> byKey;
  for (const std::string& name : names) {
    auto& group = byKey[windowsCaseKey(name)];
    if (std::none_of(group.begin(), group.end(), [&](const std::string* n) { return *n == name; })) {
      group.push_back(&name);
    }
  }
  std::map<std::string, std::string> clashes;
  for (const auto& [key, group] : byKey) {
    if (group.size() < 2) continue;
    for (const std::string* name : group) clashes[*name] = *group[name == group.front() ? 1 : 0];
  }
  return clashes;
}

}  // namespace quorvel
