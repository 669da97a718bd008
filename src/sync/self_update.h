// self_update.h
//
// A newer build of this client that the list announces, and taking it. The
// body is fetched by its digest ("/files/<digest>/<name>") through the
// run's HTTP client, so it comes the way mods come (redirects followed, a
// CDN's cache on the way), and is written beside the running program's file
// (local/own_executable.h), reading no more than the size the list gives.
// Nothing is renamed until the whole body is there with that size, that
// digest, and a self-description of this platform and the announced
// version; a failure leaves the running file as it was and nothing beside
// it but what the next start sweeps. Main thread only.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "sync/http_client.h"
#include "wire/self_description.h"
#include "wire/wire.h"

namespace quorvel::sync {

// The list's entry for `self`'s platform when its version is strictly
// above `self`'s, compared field by field; nothing otherwise (no entry, an
// equal or lower version: never a downgrade).
std::optional<wire::ClientRelease> newerRelease(const wire::ModList& list, const wire::SelfDescription& self);

// newerRelease, when its digest is not that of the running program's file
// at `executable` (a build whose own version lags the announcement would
// otherwise update itself on every run). The failure is that the file
// could not be read.
Result<std::optional<wire::ClientRelease>> updateDue(const wire::ModList& list, const wire::SelfDescription& self,
                                                     const std::string& executable);

// Fetches `release` from `baseUrl`, checks it, and puts it in the place of
// the file at `executable`, which the next start then runs. The failure's
// text names what went wrong (the folder that cannot be written, the
// request, the size or digest that differ, the rename).
Status takeRelease(HttpClient& client, const std::string& baseUrl, const wire::ClientRelease& release,
                   const wire::SelfDescription& self, const std::string& executable);

}  // namespace quorvel::sync
