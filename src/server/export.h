// export.h
//
// "quorvel-server export": lays out every file the publisher would list from
// a folder (and a retired folder) as DEST/<digest>/<name>, the addresses
// "/files" answers, for object storage or a static host that a sync tool
// fills from DEST. The files are found and digested by the publisher's own
// listing (Catalog), on every core, so the same rules decide what is
// exported. A new entry is a hard link to the very file that was digested
// where DEST lies on the same file system, else a copy written under a
// temporary name, checked against the digest and renamed into place. An
// entry already present and whole (the same file, or a file of the right
// size) is left as it is, and nothing is ever removed: old entries stay for
// the lists that caches and players still hold. Runs on the calling thread,
// with the digest threads it starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/clock.h"
#include "common/log_sink.h"
#include "common/result.h"
#include "server/folders.h"

namespace quorvel::server {

struct ExportSummary {
  std::size_t Files = 0;       // files listed, each one entry
  std::size_t Present = 0;     // entries that were there already, whole
  std::size_t Linked = 0;      // new entries made as hard links
  std::size_t Copied = 0;      // new entries copied
  std::uint64_t NewBytes = 0;  // the sizes of the new entries together
  std::size_t Failed = 0;      // files or entries in trouble, each logged
};

// Exports `folder` and `retired` (may be empty) into `dest`, which is made
// when missing (not its parents), by the publisher's listing rules with the
// settle time `settleNs` (a file changed more recently is left out, as the
// server would leave it out for now). `log` receives the listing's notes (files
// left out, and why) and a line for each file that could not be laid out
// and each entry of `dest` found to hold bytes other than its digest's (a
// hard link whose file was then changed in place: it is named, for the
// administrator to remove, and counts as Failed). A folder that cannot be
// read or a `dest` that cannot be made is a failure. Every file and folder
// is reached through `folders`, and the waits for files to settle are made
// on `clock`.
Result<ExportSummary> exportByDigest(const std::string& folder, const std::string& retired, const std::string& dest,
                                     std::int64_t settleNs, const LogSink& log, Folders& folders = systemFolders(),
                                     Clock& clock = systemClock());

// The closing line: files, new entries (linked, copied) with their bytes,
// entries already present, and failures when there were any.
std::string exportSummaryText(const ExportSummary& summary);

}  // namespace quorvel::server
