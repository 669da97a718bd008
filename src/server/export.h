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
// entry already present and whole (the very file, or a file holding the
// digest's bytes, which is digested to tell) is left as it is, one that is
// not is replaced, and no entry is ever removed: old entries stay for the
// lists that caches and players still hold. Every name of DEST is reached
// from DEST opened once, never through a link, so that whoever may write
// into DEST cannot have the export write or remove elsewhere. With a digest
// cache (digest_cache.h), files whose identity is unchanged since it was
// written are not read to be digested, and the cache is written anew once
// the listing is complete. Runs on the calling thread, with the digest
// threads it starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
// left out, and why), a line for each entry replaced, and one for each file
// that could not be laid out and each entry of `dest` that must not be
// synced (a hard link whose file was then changed in place, a digest name
// that is a link): those are named, for the administrator to look at and
// remove, and count as Failed. A folder that cannot be read, a `dest` that
// cannot be made, and a work folder in `dest` that is not a folder itself
// (nothing is then done) are failures. Every file and folder is reached
// through `folders`, and the waits for files to settle are made on `clock`.
// The client files `clientFiles` are laid out beside them, as the server
// announces them (client_files.h), so that a redirect to the storage by
// digest finds a client build there too. `digestCache`: the digest cache's
// file, empty for none; what becomes of it is logged, and a cache that
// cannot be read or written fails nothing.
Result<ExportSummary> exportByDigest(const std::string& folder, const std::string& retired, const std::string& dest,
                                     std::int64_t settleNs, const LogSink& log, Folders& folders = systemFolders(),
                                     Clock& clock = systemClock(), const std::vector<std::string>& clientFiles = {},
                                     const std::string& digestCache = {});

// The closing line: files, new entries (linked, copied) with their bytes,
// entries already present, and failures when there were any.
std::string exportSummaryText(const ExportSummary& summary);

}  // namespace quorvel::server
