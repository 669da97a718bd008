// wire.h
//
// What the client and the publisher must agree on besides the list's text
// (wire/mod_list.h) and its signed form (wire/signed_list.h): the records a
// list holds, the routes the publisher answers and the client asks for, and
// the header that carries a list's signature. Plain records and constants,
// safe from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::wire {

// One wanted file: its name inside the mods folder, its digest text, and
// its size in bytes, which a client reads no more than of its body (none
// from a publisher that does not give sizes).
struct Mod {
  std::string Name;
  std::string Hash;
  std::optional<std::uint64_t> Size = std::nullopt;
};

// A client's version, MAJOR.MINOR.PATCH, ordered field by field as numbers
// (wire/client_version.h reads and writes its text).
struct ClientVersion {
  std::uint32_t Major = 0;
  std::uint32_t Minor = 0;
  std::uint32_t Patch = 0;
  auto operator<=>(const ClientVersion&) const = default;
};

// A client build the list announces for one platform: its version, the
// digest text and size of its file, and the name it is served under at
// "/files/<digest>/<name>".
struct ClientRelease {
  ClientVersion Version;
  std::string Hash;
  std::uint64_t Size = 0;
  std::string Name;
  bool operator==(const ClientRelease&) const = default;
};

// The server's list: files to have, in list order, files to remove (name
// -> digest text of the version to remove), and the client builds it
// announces (platform, such as "windows-x64" -> build).
struct ModList {
  std::vector<Mod> Mods;
  std::map<std::string, std::string> Delete;
  std::map<std::string, ClientRelease> Clients = {};  // a default, so that two members still make a list
};

// The list, with or without a query.
inline constexpr std::string_view kListPath = "/list";

// A file by name: the path, and the query member that names the file as a
// form-encoded component ("/download?file=My+Mod.jar").
inline constexpr std::string_view kDownloadPath = "/download";
inline constexpr std::string_view kDownloadFileKey = "file";

// A file by its digest: the prefix of "/files/<digest>/<name>", the name as
// one percent-encoded path segment.
inline constexpr std::string_view kFilesPrefix = "/files/";

// The response header with the signature of a signed list's body.
inline constexpr std::string_view kSignatureHeader = "Quorvel-Signature";

}  // namespace quorvel::wire
