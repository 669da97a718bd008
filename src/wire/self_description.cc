// self_description.cc
//
// Reading a client's self-description, and finding it in a file's bytes.
// The JSON object is small and read whole, with the library's DOM.
#include "wire/self_description.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/signature.h"
#include "wire/client_version.h"

namespace quorvel::wire {
namespace {

using json = nlohmann::json;

// Accepts only non-empty text of lowercase ASCII letters, digits and hyphens: "windows-x64"
// passes, while "Windows-x64" and "linux_x64" fail.
bool isPlatformName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// The lookup matches the name exactly, letter case included, and only a string value is accepted.
// A number there yields, for example, "its \"version\" is number, not a string".
Result<std::string> textMember(const json& doc, const char* name) {
  auto found = doc.find(name);
  if (found == doc.end()) return fail(std::string("it has no \"") + name + "\"");
  if (!found->is_string()) return fail(std::string("its \"") + name + "\" is " + found->type_name() + ", not a string");
  return found->get<std::string>();
}

}  // namespace

std::string selfDescriptionMarker() {
  std::string marker(kSelfDescriptionMarkerHead);
  marker += kSelfDescriptionMarkerTail;
  return marker;
}

// The constexpr writer is called twice, first with a null buffer to get the length and then into a
// string of that length, so the result ends with the block's closing NUL.
std::string selfDescriptionBlock(const SelfDescriptionFields& fields) {
  std::string block(writeSelfDescriptionBlock(fields, nullptr), '\0');
  writeSelfDescriptionBlock(fields, block.data());
  return block;
}

// The marker must open the block, and the rest, which should stop before the NUL, is read as JSON.
// Checks run in the order platform, version, server, keys, and the first failure is returned;
// every reason gets the "unreadable: " prefix, which is why textMember's messages begin with "it"
// or "its".
Result<SelfDescription> parseSelfDescription(std::string_view block) {
  const std::string marker = selfDescriptionMarker();
  if (!block.starts_with(marker)) return fail("the self-description does not begin with its marker");
  block.remove_prefix(marker.size());
  auto refused = [](const std::string& why) { return fail("the self-description is unreadable: " + why); };
  // With exceptions switched off, bad JSON comes back as a discarded value rather than a thrown
  // error, and the next line tests for that.
  json doc = json::parse(block.begin(), block.end(), nullptr, false);
  if (doc.is_discarded()) return refused("it is not JSON");
  if (!doc.is_object()) return refused(std::string("it is ") + doc.type_name() + ", not an object");
  SelfDescription description;
  auto platform = textMember(doc, "platform");
  if (!platform) return refused(platform.error().message);
  if (!isPlatformName(*platform)) return refused("its platform \"" + *platform + "\" is not a platform name");
  description.Platform = std::move(*platform);
  auto versionText = textMember(doc, "version");
  if (!versionText) return refused(versionText.error().message);
  auto version = parseClientVersion(*versionText);
  if (!version) return refused("its version " + version.error().message);
  description.Version = *version;
  auto server = textMember(doc, "server");
  if (!server) return refused(server.error().message);
  // Only emptiness is refused here; the host:port form is not checked.
  if (server->empty()) return refused("its server is empty");
  description.Server = std::move(*server);
  auto keys = doc.find("keys");
  if (keys == doc.end()) return refused("it has no \"keys\"");
  if (!keys->is_array()) return refused(std::string("its \"keys\" is ") + keys->type_name() + ", not an array");
  // Each key line must parse as a public key, but the line itself is stored, not the parsed key.
  // An empty array is accepted and leaves ListKeys empty.
  for (const json& key : *keys) {
    if (!key.is_string()) return refused(std::string("a key is ") + key.type_name() + ", not a string");
    const std::string line = key.get<std::string>();
    if (auto parsed = parsePublicKeyLine(line); !parsed) return refused("a key " + parsed.error().message);
    description.ListKeys.push_back(line);
  }
  return description;
}

SelfDescriptionScan::SelfDescriptionScan() : marker_(selfDescriptionMarker()) {}

void SelfDescriptionScan::take(std::string_view piece) {
  if (state_ == State::Looking) {
    // Looked for across the seam with the piece before.
    std::string seam = carry_;
    seam.append(piece.substr(0, std::min(piece.size(), marker_.size() - 1)));
    std::size_t at = seam.find(marker_);
    if (at != std::string::npos) {
      // The marker's end in piece coordinates. For example, with 10 bytes carried and the marker
      // found at seam offset 4, the first 6 marker bytes came from carry_ and the next M-6 from
      // the piece, so used = 4 + M - 10.
      const std::size_t used = at + marker_.size() - carry_.size();  // of `piece`
      block_ = marker_;
      state_ = State::Reading;
      piece.remove_prefix(used);
    } else if ((at = piece.find(marker_)) != std::string_view::npos) {
      block_ = marker_;
      state_ = State::Reading;
      piece.remove_prefix(at + marker_.size());
    } else {
      // No marker here: keep the last marker-1 bytes of everything seen. A piece shorter than that
      // is wholly in seam, so the tail is taken from seam and trimmed to marker-1 bytes.
      const std::string_view tail = piece.size() >= marker_.size() - 1
                                        ? piece.substr(piece.size() - (marker_.size() - 1))
                                        : std::string_view(seam);
      carry_.assign(tail.substr(tail.size() > marker_.size() - 1 ? tail.size() - (marker_.size() - 1) : 0));
      return;
    }
  }
  // The bytes after a marker found in this same piece fall through to here and are read at once.
  // Once the state is Found or Broken, later pieces are ignored.
  if (state_ != State::Reading) return;
  const std::size_t end = piece.find('\0');
  block_.append(piece.substr(0, end));
  // The limit counts the marker too. Broken empties the block so that block() gives nothing, while
  // sawMarker() still reports the marker.
  if (block_.size() > kMaxSelfDescriptionBytes) {
    state_ = State::Broken;
    block_.clear();
  } else if (end != std::string_view::npos) {
    state_ = State::Found;
  }
}

// A scan still Reading when the bytes end, with no NUL seen, also gives nothing.
std::optional<std::string> SelfDescriptionScan::block() const {
  if (state_ != State::Found) return std::nullopt;
  return block_;
}

}  // namespace quorvel::wire
