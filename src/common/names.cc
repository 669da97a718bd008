// names.cc
//
// The shared part of the plain-name rule, and the Windows rule as text.
#include "common/names.h"

#include <array>
#include <string>

#include "common/text.h"

namespace quorvel {
namespace {

bool sharedRuleHolds(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

bool isDeviceName(std::string_view stem) {
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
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

bool isPlainFileName(std::string_view name) { return sharedRuleHolds(name) && !platformNameProblem(name); }

Status checkPlainFileName(std::string_view name) {
  std::optional<std::string> problem;
  if (sharedRuleHolds(name)) {
    problem = platformNameProblem(name);
    if (!problem) return Ok{};
  }
  std::string shown;
  for (char c : name) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  std::string text = "\"" + shown + "\" is not a plain file name";
  if (problem) text += ": " + *problem;
  return fail(text);
}

}  // namespace quorvel
