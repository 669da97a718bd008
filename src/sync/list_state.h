// list_state.h
//
// The client's record of the newest signed list it has taken: that list's
// "issued" time, in a small file of its own beside the settings file, so
// that an older list sent again (say, one that still names a version the
// server has replaced for a flaw) is refused for good, not only until it
// expires. Only a build with list keys keeps it. Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvel::sync {

// In the working directory, beside the settings file.
inline constexpr const char* kListStateFileName = "Quorvel状态.json";

// The record's written form: {"list_issued":"2026-12-17T04:40:00Z"}, the
// time as the list's own members write it (wire/signed_list.h).
std::string listStateBytes(std::int64_t issued);

// The time a record holds: an object whose "list_issued" is a time in that
// form (other members ignored). Nothing for anything else: a damaged record
// counts as none.
std::optional<std::int64_t> parseListState(std::string_view bytes);

// The time recorded in the file at `path`; nothing when it is missing, cannot
// be read or is damaged.
std::optional<std::int64_t> readNewestIssued(const std::string& path);

// Replaces the file at `path` with a record of `issued` in one step: written
// to "<path>.tmp" beside it and through to the disk, then renamed over it,
// so that a crash leaves the old record or the new one, never half of one.
// On a failure the file is as it was and no temporary file is left.
Status writeNewestIssued(const std::string& path, std::int64_t issued);

}  // namespace quorvel::sync
