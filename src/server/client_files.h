// client_files.h
//
// The client programs the publisher announces (--client FILE): what such a
// file says of itself, found in its bytes without running it
// (wire/self_description.h), with its digest from the same one read; why
// one may not be announced; and what "quorvel-server client-info FILE"
// prints. A file is read through a Folders; everything else is a pure
// function, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "server/folders.h"
#include "wire/self_description.h"

namespace quorvel::server {

// Why a path that is a link, a folder or a device is not taken for a client.
inline constexpr std::string_view kNotARegularFile = "不是普通文件（符号链接不会被跟随）";

// A client file as one read found it.
struct ClientFile {
  std::string Path;
  wire::SelfDescription Description;
  std::string Hash;  // the digest text of its bytes
  FileStamp Stamp;   // of the file while it was read
};

// What the scan of a whole file found: the description, or why the file is
// no client (no self-description at all) or one that cannot be read.
Result<wire::SelfDescription> describedClient(const wire::SelfDescriptionScan& scan);

// Reads the regular file at `path` (a link is not followed) once, whole:
// its digest and its self-description. A file that changed while it was
// read is a failure too; the failure names the file.
Result<ClientFile> readClientFile(const std::string& path, Folders& folders = systemFolders());

// Why a client that says `description` of itself must not be announced by
// a publisher that signs with the key `publisherKey` (one-line form):
// without list keys it would never take the list's announcements, and
// without that key, once it has replaced itself, it could verify no list of
// this publisher and every player would be locked out. Nothing when it may
// be; an empty `publisherKey` checks no key (export).
std::optional<std::string> announceRefusal(const wire::SelfDescription& description, std::string_view publisherKey);

// Reads every file of `paths` as a publisher (with `publisherKey`) or export
// (without) would announce them: each must be a client that may be
// announced, named as a file the server can serve, and no two may be for
// one platform. The failure names the file and what is wrong.
Result<std::vector<ClientFile>> readAnnouncedClients(const std::vector<std::string>& paths,
                                                     std::string_view publisherKey, Folders& folders = systemFolders());

// The SHA-256 of a key's DER (the base64 of its one-line form decoded), as
// 64 lower-case hex digits: the fingerprint scripts/release.sh prints.
std::string keyFingerprint(std::string_view keyLine);

// What client-info prints of `file`, line by line, each with its line end.
std::string clientInfoText(const ClientFile& file);

}  // namespace quorvel::server
