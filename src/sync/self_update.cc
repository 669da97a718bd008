// self_update.cc
//
// The decision to update and the transfer of the new build, with its checks.
#include "sync/self_update.h"

#include "common/digest.h"
#include "common/file.h"
#include "common/sha256.h"
#include "local/own_executable.h"
#include "sync/http_support.h"
#include "wire/client_version.h"
#include "wire/mod_list.h"

namespace quorvel::sync {

std::optional<wire::ClientRelease> newerRelease(const wire::ModList& list, const wire::SelfDescription& self) {
  auto found = list.Clients.find(self.Platform);
  if (found == list.Clients.end() || !(found->second.Version > self.Version)) return std::nullopt;
  return found->second;
}

Result<std::optional<wire::ClientRelease>> updateDue(const wire::ModList& list, const wire::SelfDescription& self,
                                                     const std::string& executable) {
  auto release = newerRelease(list, self);
  if (!release) return std::optional<wire::ClientRelease>();
  auto own = digestFile(executable);
  if (!own) return own.error();
  if (*own == release->Hash) return std::optional<wire::ClientRelease>();
  return release;
}

Status takeRelease(HttpClient& client, const std::string& baseUrl, const wire::ClientRelease& release,
                   const wire::SelfDescription& self, const std::string& executable) {
  auto made = local::createReplacement(executable);
  if (!made) return made.error();
  local::Replacement& replacement = *made;
  // Closed, and removed unless it took the executable's place.
  struct Cleanup {
    local::Replacement& r;
    bool placed = false;
    ~Cleanup() {
      (void)closeFile(r.Handle);
      if (!placed) (void)removePath(r.Path);
    }
  } cleanup{replacement};

  const std::string url = baseUrl + wire::filesTarget(release.Hash, release.Name);
  const std::string request = "Get \"" + url + "\": ";
  const std::string size = std::to_string(release.Size);
  Sha256 sha;
  wire::SelfDescriptionScan scan;
  std::uint64_t received = 0;
  std::optional<Error> failure;  // one of the handlers' own
  HttpHandlers handlers;
  handlers.onResponse = [&](const HttpStatus& status) -> Status {
    if (status.Code < 200 || status.Code > 299) {
      failure = fail(request + statusText(status.Code, status.Reason));
    } else if (status.Length && *status.Length > release.Size) {
      failure = fail(request + "the response announces " + std::to_string(*status.Length) + " bytes, the list " + size);
    }
    return failure ? Status(*failure) : Status(Ok{});
  };
  handlers.onBody = [&](std::string_view chunk) -> Status {
    if (chunk.size() > release.Size - received) {
      failure = fail(request + "the body is larger than the " + size + " bytes the list announces");
      return *failure;
    }
    received += chunk.size();
    sha.update(chunk);
    scan.take(chunk);
    if (auto written = writeAll(replacement.Handle, chunk); !written) {
      failure = written.error();
      return *failure;
    }
    return Ok{};
  };
  HttpOutcome outcome = client.get(url, handlers);
  if (failure) return *failure;
  if (!outcome.Responded || outcome.Failure) {
    return outcome.Failure ? *outcome.Failure : fail(request + "no response");
  }
  if (received != release.Size) {
    return fail(request + "the body has " + std::to_string(received) + " bytes, the list announces " + size);
  }
  const std::string digest = digestText(sha.finish());
  if (digest != release.Hash) {
    return fail(request + "digest mismatch: the list names " + release.Hash + ", the body received has " + digest);
  }
  // Right bytes, wrong program (another platform's build, or none at all)
  // would leave the player with a file that does not start.
  const std::string wanted = self.Platform + " " + wire::clientVersionText(release.Version);
  auto block = scan.block();
  auto described = block ? wire::parseSelfDescription(*block) : Result<wire::SelfDescription>(fail("none"));
  if (!described || described->Platform != self.Platform || described->Version != release.Version) {
    return fail(request + "the file received is no Quorvel client " + wanted);
  }
  // Whole on the disk before it has the player's name: a crash must not
  // leave a program cut short there.
  if (auto synced = syncFile(replacement.Handle); !synced) return synced;
  if (auto placed = local::putInPlace(replacement.Path, executable); !placed) return placed;
  cleanup.placed = true;
  return closeFile(replacement.Handle);
}

}  // namespace quorvel::sync
