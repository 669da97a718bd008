// wire.h
//
// What the client and the publisher must agree on besides the list's text
// (wire/mod_list.h) and its signed form (wire/signed_list.h): the records a
// list holds, the routes the publisher answers and the client asks for, and
// the header that carries a list's signature. Plain records and constants,
// safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::wire {

// One wanted file: its name inside the mods folder and its digest text.
struct Mod {
  std::string Name;
  std::string Hash;
};

// The server's list: files to have, in list order, and files to remove
// (name -> digest text of the version to remove).
struct ModList {
  std::vector<Mod> Mods;
  std::map<std::string, std::string> Delete;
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
