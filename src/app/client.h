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
#include "local/settings.h"
#include "sync/http_client.h"

namespace quorvel::app {

// The first stage, settling the mods folder: a later run reads it from the
// settings file in the working directory; a first run (no such file) lists
// the folders named mods below the working directory, asks for one by number
// and writes the settings file. Empty when the run must end: a fatal failure
// (its message already printed) or end of input at the question.
std::optional<local::Config> settleModsFolder(Console& console);

// Runs every stage against the server at `baseUrl` (such as
// "http://localhost:25555"). With `listKeys` (public keys in their one-line
// form, common/signature.h), the list must be signed by one of them; without,
// signatures are not looked at. Returns when the run is over; the caller
// ends the process with `Exit`. Only tests shorten the stall limit.
void runClient(Console& console, const std::string& baseUrl, const std::vector<std::string>& listKeys,
               std::chrono::milliseconds stallLimit = sync::kStallLimit);

}  // namespace quorvel::app
