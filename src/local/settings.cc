// settings.cc
//
// The settings file's two forms, on top of nlohmann-json, and the folder
// search on top of the one tree walk.
#include "local/settings.h"

#include <nlohmann/json.hpp>

#include <optional>

#include "common/file.h"
#include "common/text.h"
#include "local/walk.h"

namespace quorvel::local {
namespace {

constexpr std::string_view kMember = "mods_folder";

std::string jsonMessage(const nlohmann::json::exception& e) { return withoutBracketTag(e.what()); }

}  // namespace

Result<std::string> configBytes(const Config& config) {
  std::string dumped;
  try {
    nlohmann::json doc = nlohmann::json::object();
    doc[std::string(kMember)] = config.ModsFolder;
    dumped = doc.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail("encode settings: " + jsonMessage(e));
  }
  // Inside dumped JSON these bytes can only stand for themselves, so swapping
  // them for their escapes keeps the text valid.
  std::string out;
  out.reserve(dumped.size());
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    char c = dumped[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
               (dumped[i + 2] == '\xA8' || dumped[i + 2] == '\xA9')) {
      out += dumped[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Result<Config> parseConfig(std::string_view bytes) {
  // nlohmann would skip a byte-order mark silently; the file must not have one.
  if (bytes.starts_with(kUtf8ByteOrderMark)) return fail("invalid character: UTF-8 byte-order mark at the start");
  // Members are looked at as the parser meets them, in file order, so that
  // when the member appears more than once (in any spelling) the last counts.
  Config config;
  std::optional<std::string> wrongType;
  bool inMember = false;
  nlohmann::json::parser_callback_t onEvent = [&](int depth, nlohmann::json::parse_event_t event,
                                                  nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (depth != 1) return true;
    if (event == Event::key) {
      inMember = equalsIgnoringAsciiCase(parsed.get_ref<const std::string&>(), kMember);
      return true;
    }
    if (!inMember) return true;
    if (event == Event::object_start || event == Event::array_start) {
      if (!wrongType) wrongType = event == Event::object_start ? "object" : "array";
    } else if (event == Event::value) {
      // A null leaves whatever an earlier spelling gave.
      if (parsed.is_string()) {
        config.ModsFolder = parsed.get<std::string>();
      } else if (!parsed.is_null() && !wrongType) {
        wrongType = parsed.type_name();
      }
      inMember = false;
    }
    return true;
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(bytes.begin(), bytes.end(), onEvent);
  } catch (const nlohmann::json::exception& e) {
    return fail(jsonMessage(e));
  }
  if (doc.is_null()) return Config{};
  if (!doc.is_object()) return fail(std::string("settings must be an object, not ") + doc.type_name());
  if (wrongType) return fail(std::string(kMember) + " must be a string, not " + *wrongType);
  return config;
}

Result<std::string> readSettingsFile(const std::string& path) { return readWholeFile(path); }

Status writeSettingsFile(const std::string& path, std::string_view bytes) { return writeWholeFile(path, bytes, 0644); }

Result<std::vector<std::string>> findModsFolders(const std::string& root) {
  std::vector<std::string> found;
  auto status = walkTree(root, [&found](const WalkEntry& entry) -> Status {
    if (entry.IsDirectory && entry.Name == "mods") found.push_back(entry.Path);
    return Ok{};
  });
  if (!status) return status.error();
  return found;
}

}  // namespace quorvel::local
