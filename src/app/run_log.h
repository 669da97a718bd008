// run_log.h
//
// The log a player sends when asking for help: what a run showed, standard
// output and standard error in the order they were written, in a file
// beside the settings file, replacing the previous run's. A console that
// passes everything on to the console it wraps and copies every write of
// the two streams into the file as it goes, so a killed run leaves what it
// had; status-line drawings and the window's title are the console's alone.
// The copies are made under a lock of the log's own, in the order the writes
// reach it, so its writes may come from several threads as the wrapped
// console's may.
#pragma once

#include <memory>
#include <string>

#include "app/console.h"

namespace quorvel::app {

// In the working directory, beside local::kSettingsFileName.
inline constexpr const char* kRunLogFileName = "Quorvel日志.txt";

// `console`, with what is written to its standard output and standard error
// also written to the file at `path`: UTF-8 after a byte-order mark (so that
// Notepad reads the Chinese on any Windows), created or emptied when this is
// called. A log that cannot be opened (a directory in its place, another
// run holding it) or written (a full disk) is left out from there on and
// changes nothing else: the console works the same with it or without.
std::unique_ptr<Console> withRunLog(std::unique_ptr<Console> console, const std::string& path);

}  // namespace quorvel::app
