// temporary_files.h
//
// The download queue's temporary files in the mods folder, and those of a
// client's update beside its own file (local/own_executable.h): their names,
// and the sweep that removes those an earlier run left behind when it was
// killed. A run holds each of its temporary files while it is open
// (createHeldFile), and the sweep removes only files that nobody holds, so a
// run still going in another window keeps its own. None of them is a mod:
// the inventory passes them over. Safe to call from several threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::local {

// A new name for a temporary file beside the mod `modName`: hidden, never
// ending in the mod's own extension, distinct for every call in the process
// and, through a random token, from the names of other runs:
// ".quorvel-<16 hex digits>-<count>.part" (".partial" for a mod ending in ".part").
std::string temporaryName(std::string_view modName);

// The hidden name a client's own file takes beside itself when a newer
// build takes its place (Windows: the running image is renamed, never
// removed): ".quorvel-<16 hex digits>-<count>.old", from the same token
// and count as temporaryName.
std::string oldExecutableName();

// True only for names of exactly those patterns (lower-case hex digits, a
// count from 1 without leading zeros, any of the three endings).
bool isTemporaryName(std::string_view name);

// Removes the temporary files directly inside `modsFolder` that no running
// process holds (an old executable that still runs is held by its image);
// anything else (a player's file that merely looks similar,
// a link, a folder) stays. Returns the names removed. Best effort: a folder
// that cannot be listed, or a file that cannot be removed, is passed over;
// the inventory that follows reports a folder it cannot read.
std::vector<std::string> removeLeftovers(const std::string& modsFolder);

}  // namespace quorvel::local
