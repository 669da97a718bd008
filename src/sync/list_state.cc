// list_state.cc
//
// The record of the newest list taken, on top of nlohmann-json and the file
// seam; see list_state.h.
#include "sync/list_state.h"

#include <nlohmann/json.hpp>

#include "common/file.h"
#include "common/text.h"
#include "wire/signed_list.h"

namespace quorvel::sync {
namespace {

constexpr std::string_view kMember = "list_issued";

}  // namespace

std::string listStateBytes(std::int64_t issued) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc[std::string(kMember)] = wire::utcTimeText(issued);
  return doc.dump();
}

std::optional<std::int64_t> parseListState(std::string_view bytes) {
  if (bytes.starts_with(kUtf8ByteOrderMark)) return std::nullopt;
  // The file is the program's own; whatever else it holds means it is not.
  const nlohmann::json doc = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto member = doc.find(std::string(kMember));
  if (member == doc.end() || !member->is_string()) return std::nullopt;
  return wire::parseUtcTime(member->get_ref<const std::string&>());
}

std::optional<std::int64_t> readNewestIssued(const std::string& path) {
  auto bytes = readWholeFile(path);
  if (!bytes) return std::nullopt;
  return parseListState(*bytes);
}

Status writeNewestIssued(const std::string& path, std::int64_t issued) {
  const std::string temp = path + ".tmp";
  // What a run killed half-way through this left, but not the file of a
  // run still writing it in another window; one that stays shows at the
  // creation below.
  (void)removeIfAbandoned(temp);
  auto created = createHeldFile(temp, 0644);
  if (!created) return created.error();
  File file = std::move(*created);
  Status done = writeAll(file, listStateBytes(issued));
  if (done) done = syncFile(file);
  if (done) done = renameOver(temp, path);
  if (!done) {
    (void)closeFile(file);
    (void)removePath(temp);
    return done;
  }
  return closeFile(file);
}

}  // namespace quorvel::sync
