// client.h
//
// The run driver: the stages of one run, in order, on the main thread. A
// stage that fails prints its own message on standard output (no line end)
// and the run stops there; the caller then closes with `Exit`.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/console.h"
#include "common/result.h"
#include "local/settings.h"
#include "sync/http_client.h"
#include "wire/self_description.h"

namespace quorvel::app {

// The first stage, settling the mods folder: a later run reads it from the
// settings file in the working directory; a first run (no such file) lists
// the folders named mods below the working directory, asks for one by number
// and writes the settings file. Empty when the run must end: a fatal failure
// (its message already printed) or end of input at the question.
std::optional<local::Config> settleModsFolder(Console& console);

// The stage after the list: when the list announces a newer build of this
// client (for `self`'s platform, a higher version, another file than the
// running program's file `executable`), says so, takes it in place of that
// file, and says how that went, each on a line of its own; the run then
// goes on as the program it is. Nothing is printed when nothing is due.
// Only a run that checked the list's signature (`self` has keys) comes here.
void updateSelf(Console& console, sync::HttpClient& http, const std::string& baseUrl, const wire::SelfDescription& self,
                const wire::ModList& modList, const Result<std::string>& executable);

// Runs every stage against the server at `baseUrl` (such as
// "http://localhost:25555") as the client `self` describes. With its list
// keys (public keys in their one-line form, common/signature.h), the list
// must be signed by one of them and a newer build it announces is taken;
// without, signatures are not looked at and the client never updates
// itself. Each run first sweeps what an earlier update left beside the
// program's file. Returns when the run is over; the caller ends the process
// with `Exit`. Only tests shorten the stall limit.
void runClient(Console& console, const std::string& baseUrl, const wire::SelfDescription& self,
               std::chrono::milliseconds stallLimit = sync::kStallLimit);

}  // namespace quorvel::app
